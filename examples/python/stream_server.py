# Transcribes uploads over HTTP, sending each segment as soon as it is decoded.
# Usage: python3 stream_server.py MODEL [PORT]
#        curl --data-binary @talk.flac http://127.0.0.1:8000/    (any audio or video format)
import sys
import tempfile
from wsgiref.simple_server import make_server

import veltran

model = veltran.Model(sys.argv[1])


def app(environ, start_response):
    with tempfile.NamedTemporaryFile() as upload:
        upload.write(environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0)))
        upload.flush()
        try:
            segments, info = model.transcribe(upload.name)  # the file is read here; decoding goes on below
        except ValueError as error:  # not audio
            start_response("400 Bad Request", [("Content-Type", "text/plain; charset=utf-8")])
            return [f"{error}\n".encode()]
    start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8")])
    # A client that hangs up closes this generator, which drops the segments and stops the engine.
    return (f"[{s.start:6.2f} -> {s.end:6.2f}]{s.text}\n".encode() for s in segments)


make_server("127.0.0.1", int(sys.argv[2]) if len(sys.argv) > 2 else 8000, app).serve_forever()
