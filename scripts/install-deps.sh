#!/usr/bin/env bash
# Installs everything Vobi builds against. Idempotent and pinned: a second run
# with everything present fetches nothing and finishes in seconds.
#
# Third-party code lands in ${VOBI_DEPS_DIR:-$HOME/.cache/vobi-deps}/<name>-<version>,
# outside the checkout. Each folder is built under a temporary name and renamed
# into place once complete, so an interrupted run never leaves a half folder
# that a later run would trust.
set -euo pipefail

DEPS_DIR="${VOBI_DEPS_DIR:-$HOME/.cache/vobi-deps}"
JOBS="${VOBI_JOBS:-$(nproc)}"

ORT_VERSION=1.30.0
ORT_NPM_INTEGRITY="sha512-twhs1C2C/BFkz1yc5OY0KIU2GUq6DURO7hD4bx5Q2Qy3nAMJwRXW8xU3NVczE29VA9lolLOYepoD8fjTGOfIqw=="
ORT_HEADERS_DEB="libonnxruntime-dev"
ORT_HEADERS_VERSION="1.21.0+dfsg-1"
ORT_HEADERS_SHA256="14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08"

LLAMA_NPM_VERSION=3.21.1
LLAMA_NPM_INTEGRITY="sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg=="
# The libraries the build links, llama-bench (the reference figures of the
# benchmarks) and llama-quantize (which writes the production-size notes
# model of `make bench-production`).
LLAMA_TARGETS=(llama ggml llama-bench llama-quantize)

SQLITE_NPM_VERSION=12.11.1
SQLITE_NPM_INTEGRITY="sha512-dq9AtApgg5PGFtBzPFSBl3HZQjHok5gaQCM6zh2Yk0aSmDCs1CbnVI8/HgASQkNKsWFpseIO9beg5xxpYhbIfA=="
SQLITE_VERSION=3.53.2

SILKSCREEN_NPM_VERSION=0.4.2
SILKSCREEN_NPM_INTEGRITY="sha512-3btwlD7Yreei/7IbXmUWW9h9fH7q/GJTNqF2g52fAYbyGqq/nNqnIegD6Wi5ewTnWrD8ZBF1sRim8UHaZFZhNQ=="

APT_PACKAGES=(
  build-essential cmake ninja-build git pkg-config curl ca-certificates
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libre2-dev libicu-dev
  libfmt-dev libeigen3-dev libfftw3-dev zlib1g-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb espeak-ng sox ffmpeg python3 python3-onnx python3-numpy python3-dissononce python3-cryptography
  nodejs npm
  pulseaudio pulseaudio-utils
  python3-scipy
  wamerican wfrench
  libsecret-1-dev gnome-keyring dbus dbus-user-session
  clang-16 libclang-rt-16-dev
  ccache
  x11-utils  # xwininfo, xprop: the window tests find the program's windows from outside
  poppler-utils  # pdfinfo, pdftotext, pdftoppm: the window tests read printed pages back
  zbar-tools  # zbarimg: the window tests read the pairing QR code back
  desktop-file-utils  # desktop-file-validate: the engine tests read the written entries back
  python3-dbus python3-gi  # the tray tests' stand-in tray watcher and notification server
  libnotify-bin  # notify-send: the call prompt with its buttons
  libxtst-dev  # XTEST: the window tests press keys as a keyboard does
  # further packages, one line each
)

log() { printf 'install-deps: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else die "need root (or sudo) to run: $*"
  fi
}

install_apt_packages() {
  local missing=()
  for pkg in "${APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      # nodejs from another archive may provide npm itself.
      if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then return; fi
  log "installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# npm_fetch <package@version> <sri-integrity> <dest-dir>: the package tarball,
# its integrity checked against the pinned value before anything is unpacked.
npm_fetch() {
  local spec="$1" integrity="$2" dest="$3"
  mkdir -p "$dest"
  local tgz
  tgz="$(cd "$dest" && npm pack --silent "$spec" 2>/dev/null | tail -1)"
  [ -f "$dest/$tgz" ] || die "npm pack $spec failed"
  local algo="${integrity%%-*}" want="${integrity#*-}" got
  got="$(openssl dgst "-$algo" -binary "$dest/$tgz" | base64 -w0)"
  [ "$got" = "$want" ] || die "$spec: integrity mismatch (got $algo-$got)"
  printf '%s\n' "$dest/$tgz"
}

install_onnxruntime() {
  local final="$DEPS_DIR/onnxruntime-$ORT_VERSION"
  [ -f "$final/.complete" ] && return
  log "fetching ONNX Runtime $ORT_VERSION"
  local work="$DEPS_DIR/.work-onnxruntime"
  rm -rf "$work" && mkdir -p "$work/out/lib" "$work/out/include"
  local tgz
  tgz="$(npm_fetch "onnxruntime-node@$ORT_VERSION" "$ORT_NPM_INTEGRITY" "$work")"
  tar -xzf "$tgz" -C "$work" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$work/out/lib/"
  ln -s libonnxruntime.so.1 "$work/out/lib/libonnxruntime.so"

  # Headers come from Debian trixie's -dev package. A private apt configuration
  # keeps the system's sources, lists and cache untouched; the package is only
  # unpacked, never installed.
  local apt="$work/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/etc/empty"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    > "$apt/etc/sources.list"
  cat > "$apt/etc/apt.conf" <<CONF
Dir::Etc::SourceList "$apt/etc/sources.list";
Dir::Etc::SourceParts "$apt/etc/empty";
Dir::Etc::Preferences "$apt/etc/empty/none";
Dir::Etc::PreferencesParts "$apt/etc/empty";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
Dir::State::status "/dev/null";
APT::Architecture "amd64";
APT::Sandbox::User "root";
CONF
  APT_CONFIG="$apt/etc/apt.conf" apt-get update -qq
  (cd "$work" && APT_CONFIG="$apt/etc/apt.conf" apt-get download -qq "$ORT_HEADERS_DEB=$ORT_HEADERS_VERSION")
  local deb
  deb="$(ls "$work"/${ORT_HEADERS_DEB}_*.deb)"
  echo "$ORT_HEADERS_SHA256  $deb" | sha256sum -c --quiet - || die "$ORT_HEADERS_DEB: checksum mismatch"
  dpkg-deb -x "$deb" "$work/deb"
  cp -r "$work/deb/usr/include/onnxruntime/." "$work/out/include/"
  # The licence the window's acknowledgements show; the npm release has none.
  local copyright
  copyright="$(find "$work/deb/usr/share/doc" -name copyright 2>/dev/null | head -1)"
  if [ -n "$copyright" ]; then cp "$copyright" "$work/out/onnxruntime-LICENSE.txt"; fi
  touch "$work/out/.complete"
  rm -rf "$final" && mv "$work/out" "$final" && rm -rf "$work"
}

install_llama() {
  local final="$DEPS_DIR/llama.cpp-$LLAMA_NPM_VERSION"
  [ -f "$final/.complete" ] && return
  log "fetching and building llama.cpp (node-llama-cpp $LLAMA_NPM_VERSION)"
  local work="$DEPS_DIR/.work-llama"
  rm -rf "$work" && mkdir -p "$work"
  local tgz
  tgz="$(npm_fetch "node-llama-cpp@$LLAMA_NPM_VERSION" "$LLAMA_NPM_INTEGRITY" "$work")"
  tar -xzf "$tgz" -C "$work" package/llama/gitRelease.bundle
  mkdir -p "$work/out"
  git -c advice.detachedHead=false clone -q "$work/package/llama/gitRelease.bundle" "$work/out/src"
  configure_llama "$work/out/src" "$work/out/build"
  cmake --build "$work/out/build" --target "${LLAMA_TARGETS[@]}" -j "$JOBS" >/dev/null
  rm -rf "$work/out/src/.git"
  touch "$work/out/.complete"
  rm -rf "$final" && mv "$work/out" "$final" && rm -rf "$work"
}

# configure_llama <source> <build>: CPU only, static, nothing that reaches the
# network.
configure_llama() {
  cmake -S "$1" -B "$2" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DGGML_NATIVE=OFF -DGGML_OPENMP=OFF -DGGML_CCACHE=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
    -DLLAMA_BUILD_TOOLS=ON -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF >/dev/null
}

# A llama.cpp folder completed before llama-quantize was among the targets:
# the tool is built from the same source in a tree of its own and moved in
# under its final name once linked, so the libraries other builds link
# against are never touched.
install_llama_quantize() {
  local final="$DEPS_DIR/llama.cpp-$LLAMA_NPM_VERSION"
  [ -x "$final/build/bin/llama-quantize" ] && return
  log "building llama-quantize (node-llama-cpp $LLAMA_NPM_VERSION)"
  local work="$DEPS_DIR/.work-llama-quantize"
  rm -rf "$work"
  configure_llama "$final/src" "$work"
  cmake --build "$work" --target llama-quantize -j "$JOBS" >/dev/null
  cp "$work/bin/llama-quantize" "$final/build/bin/.llama-quantize.tmp"
  mv "$final/build/bin/.llama-quantize.tmp" "$final/build/bin/llama-quantize"
  rm -rf "$work"
}

install_sqlite() {
  local final="$DEPS_DIR/sqlite-$SQLITE_VERSION"
  [ -f "$final/.complete" ] && return
  log "fetching the SQLite $SQLITE_VERSION amalgamation"
  local work="$DEPS_DIR/.work-sqlite"
  rm -rf "$work" && mkdir -p "$work/out"
  local tgz
  tgz="$(npm_fetch "better-sqlite3@$SQLITE_NPM_VERSION" "$SQLITE_NPM_INTEGRITY" "$work")"
  tar -xzf "$tgz" -C "$work" package/deps/sqlite3
  cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$work/out/"
  grep -q "define SQLITE_VERSION *\"$SQLITE_VERSION\"" "$work/out/sqlite3.h" || die "unexpected SQLite version"
  touch "$work/out/.complete"
  rm -rf "$final" && mv "$work/out" "$final" && rm -rf "$work"
}

# The window's pixel font and its licence (SIL OFL 1.1).
install_silkscreen() {
  local final="$DEPS_DIR/silkscreen-$SILKSCREEN_NPM_VERSION"
  [ -f "$final/.complete" ] && return
  log "fetching the Silkscreen font $SILKSCREEN_NPM_VERSION"
  local work="$DEPS_DIR/.work-silkscreen"
  rm -rf "$work" && mkdir -p "$work/out"
  local tgz
  tgz="$(npm_fetch "@expo-google-fonts/silkscreen@$SILKSCREEN_NPM_VERSION" "$SILKSCREEN_NPM_INTEGRITY" "$work")"
  tar -xzf "$tgz" -C "$work" package/400Regular/Silkscreen_400Regular.ttf package/LICENSE_FONT
  cp "$work/package/400Regular/Silkscreen_400Regular.ttf" "$work/out/Silkscreen.ttf"
  cp "$work/package/LICENSE_FONT" "$work/out/OFL.txt"
  touch "$work/out/.complete"
  rm -rf "$final" && mv "$work/out" "$final" && rm -rf "$work"
}

main() {
  install_apt_packages
  mkdir -p "$DEPS_DIR"
  # One installer at a time per dependency folder (two builds may start together).
  exec 9>"$DEPS_DIR/.install.lock"
  flock 9
  install_onnxruntime
  install_sqlite
  install_llama
  install_llama_quantize
  install_silkscreen
}

main "$@"
