#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (regression-* files are
kept): the Gitea fixtures as payload bodies behind an event-selector byte and
as signed and unsigned HTTP requests, and small hand-made cases for each
target. Run from anywhere: fuzz/make_seeds.py"""
import hashlib
import hmac
import os
import pathlib

here = pathlib.Path(__file__).resolve().parent
fixtures = here.parent / "tests" / "fixtures" / "gitea"
corpus = here / "corpus"

# The order of the event types in fuzz_payload.cpp.
EVENTS = ["issues", "pull_request", "issue_comment", "pull_request_review", "pull_request_approved",
          "pull_request_rejected", "pull_request_comment", "push"]
FIXTURE_EVENTS = {
    "issues-opened.json": "issues",
    "issues-assigned.json": "issues",
    "pull_request-opened.json": "pull_request",
    "pull_request-review_requested.json": "pull_request",
    "issue_comment-created-pr.json": "issue_comment",
    "pull_request_rejected-reviewed.json": "pull_request_rejected",
}
SECRET = b"fuzz"  # the http target's secret


def write(target, name, data):
    d = corpus / target
    d.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (d / name).write_bytes(data)


def clear(target):
    d = corpus / target
    if d.exists():
        for f in d.iterdir():
            if not f.name.startswith("regression-"):
                f.unlink()


for t in ["payload", "intake", "http", "duration", "quote"]:
    clear(t)

small = {
    "mention-issue": ("issues", b'{"action":"opened","issue":{"number":7,"body":"ping @vorna"},'
                      b'"repository":{"full_name":"acme/api","ssh_url":"git@h:acme/api.git"},'
                      b'"sender":{"login":"alice"}}'),
    "edited-changes": ("issues", b'{"action":"edited","issue":{"number":1,"body":"@vorna now"},'
                       b'"changes":{"body":{"from":"before"}},"sender":{"login":"a"}}'),
    "comment-on-pr": ("issue_comment", b'{"action":"created","issue":{"number":3,"user":{"login":"vorna"},'
                      b'"pull_request":{"html_url":"x"}},"comment":{"body":"thanks","user":{"login":"b"}},'
                      b'"pull_request":{"head":{"ref":"fix"}},"sender":{"username":"b"}}'),
    "review-submitted": ("pull_request_review", b'{"action":"submitted","review":{"body":"@VORNA look"},'
                         b'"pull_request":{"number":9,"head":{"ref":"f"}},"sender":{"login":"c"}}'),
    "review-content": ("pull_request_approved", b'{"action":"reviewed","review":{"type":"x",'
                       b'"content":"(@vorna)"},"pull_request":{"number":2},"sender":{"login":"d"}}'),
    "assigned": ("pull_request", b'{"action":"assigned","pull_request":{"number":4,"assignees":'
                 b'[{"login":"Vorna"},null]},"assignee":{"login":"vorna"},"sender":{"login":"e"}}'),
    "review-requested": ("pull_request", b'{"action":"review_requested","pull_request":{"number":5,'
                         b'"requested_reviewers":[{"login":"vorna"}]},"requested_reviewer":{"username":"vorna"}}'),
    "keys-folded": ("issues", b'{"ACTION":"opened","Issue":{"NUMBER":1,"bOdY":"@vorna"},"SENDER":{"LOGIN":"x"}}'),
    "duplicates": ("issues", b'{"issue":{"body":"a"},"issue":{"number":2},"issue":null,"action":"opened"}'),
    "lone-surrogate": ("issues", b'{"issue":{"body":"\\ud800 @vorna \\udc00\\ud83d\\ude00"},"action":"opened"}'),
    "invalid-utf8": ("issue_comment", b'{"comment":{"body":"\xff\xfe @vorna \xed\xa0\x80"},"issue":{},'
                     b'"action":"created"}'),
    "wrong-type": ("issues", b'{"issue":{"number":"12"}}'),
    "big-number": ("issues", b'{"issue":{"number":9223372036854775808}}'),
    "fraction": ("issues", b'{"issue":{"number":1.5e3}}'),
    "skipped-deep": ("push", b'{"commits":' + b"[" * 200 + b"{}" + b"]" * 200 + b',"sender":{"id":-1}}'),
    "top-null": ("push", b" null\r\n"),
    "top-array": ("issues", b"[1,2,3]"),
    "list-of-lists": ("issues", b'{"issue":{"assignees":[[]]}}'),
    "escapes": ("issues", b'{"action":"op\\u0065ned","issue":{"body":"\\u0040vorna\\n\\t\\"x\\""}}'),
}

for name, event in FIXTURE_EVENTS.items():
    body = (fixtures / name).read_bytes()
    stem = name.removesuffix(".json")
    write("payload", "fixture-" + stem, bytes([EVENTS.index(event)]) + body)
    # Bit 3 of the selector: decoded with repository.permissions, as for the push gate.
    write("payload", "permissions-" + stem, bytes([EVENTS.index(event) | 8]) + body)
    # The intake target reads the same selector; bits 4 and 5 spoil the signature.
    write("intake", "fixture-" + stem, bytes([EVENTS.index(event)]) + body)
    write("intake", "permissions-" + stem, bytes([EVENTS.index(event) | 8]) + body)
    write("intake", "badsig-" + stem, bytes([EVENTS.index(event) | 16]) + body)
    sig = hmac.new(SECRET, body, hashlib.sha256).hexdigest()
    head = ("POST /gitea-webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"X-Gitea-Event: {event}\r\n")
    write("http", "signed-" + stem, (head + f"X-Gitea-Signature: {sig}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
    write("http", "unsigned-" + stem, (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body)

# Bodies where the one-pass intake could part from the validity test first: a
# wrong type before a syntax error, an address that holds @vorna in a long
# text, and the characters before a mention that the expression judges.
long_text = b"see the log that dave@vorna.example sent; " * 200
intake_only = {
    "wrong-type-then-junk": ("issues", b'{"issue":{"number":"12"}} junk'),
    "wrong-type-then-cut": ("issues", b'{"action":"opened","issue":{"number":true,"body":"@vorna'),
    "wrong-type-deep-then-bad": ("issue_comment", b'{"comment":{"id":"x"},"x":' + b"[" * 20 + b"}"),
    "address-in-long-body": ("pull_request", b'{"action":"opened","pull_request":{"number":8,"body":"'
                             + long_text + b'"},"sender":{"login":"f"}}'),
    "address-then-mention": ("issues", b'{"action":"opened","issue":{"number":3,"body":"'
                             + long_text + b' and @vorna"},"sender":{"login":"g"}}'),
    "before-mention": ("issue_comment", '{"action":"created","issue":{"number":1},"comment":{"body":'
                       '"ſ@vorna K@vorna K@vorna_x é@vorna"},"sender":{"login":"h"}}'.encode()),
    "mention-at-start": ("issues", b'{"action":"opened","issue":{"number":2,"body":"@vorna"}}'),
}
for name, (event, body) in intake_only.items():
    write("intake", name, bytes([EVENTS.index(event)]) + body)
write("intake", "command-stop", bytes([EVENTS.index("issue_comment")]) +
      b'{"action":"created","issue":{"number":4},"comment":{"id":9,"body":" @Vorna STOP \n"},'
      b'"repository":{"full_name":"acme/api"},"sender":{"login":"i"}}')
# Bit 6: the commands off.
write("intake", "command-off", bytes([EVENTS.index("issue_comment") | 64]) +
      b'{"action":"created","issue":{"number":4},"comment":{"id":9,"body":"@vorna retry"},"sender":{"login":"j"}}')

for name, (event, body) in small.items():
    write("payload", name, bytes([EVENTS.index(event)]) + body)
    write("intake", name, bytes([EVENTS.index(event)]) + body)
    sig = hmac.new(SECRET, body, hashlib.sha256).hexdigest()
    write("http", "signed-" + name, (f"POST /gitea-webhook HTTP/1.1\r\nHost: h\r\nX-Gogs-Event: {event}\r\n"
                                     f"X-Gogs-Signature: {sig}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
    # Placeholders: the harness signs and measures whatever the body has become.
    write("http", "placeholder-" + name, (f"POST /gitea-webhook HTTP/1.1\r\nHost: h\r\nX-Gitea-Event: {event}\r\n"
                                          "X-Gitea-Signature: @SIG@\r\nContent-Length: @LEN@\r\n\r\n").encode() + body)

body = small["mention-issue"][1]
protocol = {
    "get": b"GET /gitea-webhook HTTP/1.1\r\nHost: h\r\n\r\n",
    "not-found": b"GET /nope?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
    "redirect": b"POST //gitea-webhook/./a/../ HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
    "percent": b"POST /gitea%2Dwebhook?q HTTP/1.1\r\nHost: h\r\nX-Gitea-Signature: @SIG@\r\nContent-Length: @LEN@\r\n\r\n" + body,
    "bad-percent": b"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
    "absolute": b"POST http://h/gitea-webhook HTTP/1.1\r\nHost: h\r\nX-Gitea-Signature: @SIG@\r\nContent-Length: @LEN@\r\n\r\n" + body,
    "options": b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
    "head": b"HEAD /gitea-webhook HTTP/1.0\r\n\r\n",
    "http10-keepalive": b"POST /gitea-webhook HTTP/1.0\r\nConnection: keep-alive\r\nX-Gitea-Signature: @SIG@\r\nContent-Length: @LEN@\r\n\r\n" + body,
    "chunked": b"POST /gitea-webhook HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Gitea-Signature: bad\r\n\r\n"
               b"5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
    "expect-continue": b"POST /gitea-webhook HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nX-Gitea-Signature: @SIG@\r\nContent-Length: @LEN@\r\n\r\n" + body,
    "pipelined": b"GET /gitea-webhook HTTP/1.1\r\nHost: h\r\n\r\nPOST /gitea-webhook HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"
                 b"GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
    "cut-body": b"POST /gitea-webhook HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{\"a\":",
    "huge-length": b"POST /gitea-webhook HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n",
    "bad-length": b"POST /gitea-webhook HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\nab",
    "bad-version": b"GET / HTTP/2.0\r\n\r\n",
    "garbage": b"\x00\xff\r\n\r\n",
    "empty-signed-body": b"POST /gitea-webhook HTTP/1.1\r\nHost: h\r\nX-Gitea-Signature: @SIG@\r\nContent-Length: 0\r\n\r\n",
    "lf-only": b"POST /gitea-webhook HTTP/1.1\nHost: h\nContent-Length: 2\n\n{}",
}
for name, data in protocol.items():
    write("http", "proto-" + name, data)

durations = ["90s", "1.5h", ".5s", "2h45m", "-5m", "+0", "0", "90", "1d", "1h 30m", "", "5.", ".s",
             "9223372036854775807ns", "9223372036854775808ns", "-9223372036854775808ns",
             "2562047h47m16.854775807s", "1\u00b5s", "1\u03bcs", "3us", "1.000000001s",
             "0.12345678901234567890ms", "20m0s", "1h0m0s", "3m2.25s", "99999999999999999999h", "-0.5ms"]
for i, d in enumerate(durations):
    write("duration", f"seed-{i:02d}", d.encode())
write("duration", "seed-bytes", b"1\xffs")

quotes = {
    "ascii": b"hello \"world\" \\ back",
    "controls": b"\a\b\f\n\r\t\v\x00\x01\x1f\x7f",
    "nbsp": "\u00a0x\u3000y\u2028".encode(),
    "scripts": "\u00e9\u4e2d\u6587 \u0915\u093f \U0001f600 \u0301".encode(),
    "private": "\ue000\U000f0000\ufeff\u200b".encode(),
    "invalid": b"\xff\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82",
    "c1": "\u0085\u009f".encode(),
    "long-cut": ("  " + "a" * 119 + "\u00e9" * 3 + "\n\n").encode(),
    "multiline": b"  line one\nline two  \r\n",
    "unicode-space": "\u2000\u200a\u205f x \u202f\u1680".encode(),
}
for name, q in quotes.items():
    write("quote", name, q)
