"""What the content-filter tests share: an origin whose pages have the
content types, bodies and header lines those filters look at, the rule
builders for the filter sections of the configuration, and a proxy started
with given sections, every log category and both access logs."""
import pytest
from xml.sax.saxutils import escape as xml_escape

from peers import Answer, OriginServer

HTML_PAGE = (b"<html><head><title>Casino news</title></head>\n<body><p>Poker tonight, "
             b"roulette tomorrow.</p></body></html>\n")
PNG_BODY = b"\x89PNG\r\n\x1a\n" + bytes(range(64))
NUL_PAGE = b"<html><body>clean text\x00 poker and casino after a NUL</body></html>\n"


class ContentOrigin(OriginServer):
    """The scripted origin with pages of its own for the content filters;
    every other path is the scripted origin's."""

    PAGES = {
        "/page.html": ([("Content-Type", "text/html; charset=utf-8")], HTML_PAGE),
        "/image.png": ([("Content-Type", "image/png")], PNG_BODY),
        "/untyped": ([], b"no type here\n"),
        "/nul.html": ([("Content-Type", "text/html")], NUL_PAGE),
        "/headers": ([("Content-Type", "text/plain"), ("X-Secret", "s3cr3t"),
                      ("X-Kept", "kept"), ("Set-Cookie", "id=1; Path=/")], b"headers\n"),
    }

    def _route(self, request):
        path = request.target.split("?", 1)[0]
        if path in self.PAGES:
            headers, body = self.PAGES[path]
            return Answer(headers=list(headers), body=body)
        return super()._route(request)


@pytest.fixture(scope="module")
def content_origin():
    server = ContentOrigin()
    yield server
    server.stop()


@pytest.fixture
def page_origin(content_origin):
    content_origin.reset()
    return content_origin


def rule_xml(element, values):
    """One rule element with its fields in order: <values> is a list of
    (name, text)."""
    inner = "".join(f"      <{name}>{xml_escape(str(value))}</{name}>\n"
                    for name, value in values)
    return f"    <{element}>\n{inner}    </{element}>\n"


def options_xml(values):
    return "".join(f"    <{name}>{xml_escape(str(value))}</{name}>\n" for name, value in values)
