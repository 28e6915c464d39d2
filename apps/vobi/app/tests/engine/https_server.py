#!/usr/bin/python3
"""A loopback HTTPS server for the update tests: serves the files of a folder,
answers /to-http/<name> with a redirect to plain http and /to-https/<name>
with a redirect to the same server. Prints its port on the first line of
standard output once it listens; runs until killed."""
import http.server
import os
import ssl
import sys


def main():
    folder, cert, key = sys.argv[1:4]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            port = self.server.server_address[1]
            for prefix, scheme in (("/to-http/", "http"), ("/to-https/", "https")):
                if self.path.startswith(prefix):
                    self.send_response(302)
                    self.send_header("Location", f"{scheme}://127.0.0.1:{port}/{self.path[len(prefix):]}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            path = os.path.join(folder, os.path.basename(self.path))
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
