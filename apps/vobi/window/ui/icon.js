// The application icon as an element; the pages never build an image source
// from data.
export function appIcon(size = 64) {
  const img = document.createElement('img');
  img.src = 'icon.png';
  img.alt = '';
  img.width = size;
  img.height = size;
  img.className = 'app-icon';
  return img;
}
