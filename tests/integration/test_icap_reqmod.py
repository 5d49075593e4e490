"""ICAP REQMOD for request bodies past the upload buffer, in the running
proxy with a real c-icap: such a body is read whole from the client into a
private spool file, the ICAP service sees all of it, and only once it
allowed the request does the origin get the body, from the file. An EICAR
upload is refused by the virus-scan service and the origin sees nothing;
a clean one reaches the origin byte for byte (by digest) whether the client
declared its length or sent it chunked; past the scanning size limit the
upload is refused or passed unscanned, as the clamav section says."""
import re

import pytest

from conftest import read_text
from peers import OriginServer, curl, sha256
from scanners import SIGNATURE
from test_filters import replace_section
from test_icap import (LARGE_EICAR, WAIT_SECS, cicap, cicap_clamd, icap_on,  # noqa: F401
                       icap_proxy, icap_rule)
from test_scanners import section_xml

MIB = 1024 * 1024
UPLOAD_BUFFER = 64 * 1024          # the upload buffer the bodies are well past
CLEAN_UPLOAD = bytes(range(256)) * (16 * 1024) + b"\r\n0\r\n\r\n" + bytes(range(256)) * 512
SCAN_LIMIT = MIB                   # the scanning limit of the size-limit tests
FRAMINGS = ["length", "chunked"]


def scan_limit(max_scan_size, pass_unscanned):
    """The clamav section off, with only its limit of spooled scanning set."""
    return section_xml([("enabled", "false"), ("server_address", "127.0.0.1"),
                        ("server_port", 0), ("template", ""),
                        ("max_scan_size", max_scan_size),
                        ("pass_unscanned", "true" if pass_unscanned else "false")],
                       "clamav", [])


@pytest.fixture
def reqmod_proxy(forward_proxy):
    """A proxy with one REQMOD rule for <service> on c-icap at <port>, an
    upload buffer of UPLOAD_BUFFER bytes and, given <limit>, the clamav
    section's limit of spooled scanning. Returns (proxy, port, logs)."""
    def start(port, service, limit=None):
        icap_edit = icap_on(icap_rule(port, service, "reqmod"))

        def edit(path):
            icap_edit(path)
            if limit is not None:
                replace_section(path, "clamav", limit)
        return forward_proxy(general={"maxubuffer": str(UPLOAD_BUFFER)}, edit=edit)
    return start


@pytest.fixture
def upload_origin():
    server = OriginServer()
    yield server
    server.stop()


def post(tmp_path, origin, port, body, framing):
    """POSTs <body> to the origin's /echo through the proxy with curl, with
    a Content-Length or chunked; curl asks for a 100 Continue first."""
    path = tmp_path / "upload"
    path.write_bytes(body)
    args = ["--data-binary", f"@{path}", "-H", "Content-Type: application/octet-stream"]
    if framing == "chunked":
        args += ["-H", "Transfer-Encoding: chunked"]
    return curl(str(tmp_path), origin.url("/echo"), port, args=args)


def echoed(body):
    """The start of the origin's /echo answer for a POST of <body>."""
    return b"method=POST target=/echo length=%d sha256=%s" % (len(body), sha256(body).encode())


@pytest.mark.parametrize("framing", FRAMINGS)
def test_large_eicar_upload_is_refused_and_never_reaches_the_origin(
        reqmod_proxy, cicap_clamd, upload_origin, tmp_path, framing):
    # Before, a body past the upload buffer skipped REQMOD and was streamed
    # to the origin as it came.
    proxy, port, _ = reqmod_proxy(cicap_clamd.port, "/avscan")
    assert proxy.wait_log("preview size set to", timeout=WAIT_SECS), proxy.log_text()
    result = post(tmp_path, upload_origin, port, LARGE_EICAR, framing)
    assert result.status == 403, (result.status, result.body[:200], result.stderr)
    assert SIGNATURE.encode() in result.body, result.body[:400]
    assert upload_origin.requests() == []
    assert "REQMOD: request modified" in proxy.log_text()
    assert "REQMOD" in cicap_clamd.methods_logged(), read_text(cicap_clamd.access_log)
    # A clean upload passes the same service (it allows it with a 204) and
    # reaches the origin whole, sent from the spool file.
    result = post(tmp_path, upload_origin, port, CLEAN_UPLOAD, framing)
    assert result.status == 200, (result.status, result.stderr)
    assert result.body.startswith(echoed(CLEAN_UPLOAD)), result.body
    assert len(upload_origin.requests()) == 1
    log = proxy.log_text()
    assert "REQMOD: 204 no modification needed" in log, log
    assert f"request body of {len(CLEAN_UPLOAD)} bytes spooled" in log, log


@pytest.mark.parametrize("framing", FRAMINGS)
def test_large_upload_through_the_echo_service_reaches_the_origin_byte_identical(
        reqmod_proxy, cicap, upload_origin, tmp_path, framing):
    proxy, port, _ = reqmod_proxy(cicap.port, "/echo")
    result = post(tmp_path, upload_origin, port, CLEAN_UPLOAD, framing)
    assert result.status == 200, (result.status, result.stderr)
    assert result.body.startswith(echoed(CLEAN_UPLOAD)), result.body
    # The service saw the whole body: the request went through REQMOD.
    assert cicap.methods_logged().count("REQMOD") == 1, read_text(cicap.access_log)
    log = proxy.log_text()
    assert f"request body of {len(CLEAN_UPLOAD)} bytes spooled" in log, log
    assert "too large to send, skipped" not in log
    assert len(upload_origin.requests()) == 1


@pytest.mark.parametrize("framing", FRAMINGS)
def test_upload_past_the_scanning_limit_is_refused(reqmod_proxy, cicap, upload_origin, tmp_path,
                                                   framing):
    proxy, port, _ = reqmod_proxy(cicap.port, "/echo", limit=scan_limit(SCAN_LIMIT, False))
    result = post(tmp_path, upload_origin, port, CLEAN_UPLOAD, framing)
    assert 400 <= result.status <= 599, (result.status, result.stderr)
    assert upload_origin.requests() == []
    assert "REQMOD" not in cicap.methods_logged()
    log = proxy.log_text()
    assert re.search(r"REQMOD: \S+ refused: larger than the scanning limit of %d bytes"
                     % SCAN_LIMIT, log), log
    # A body within the limit still goes through the service.
    small = CLEAN_UPLOAD[:SCAN_LIMIT // 2]
    result = post(tmp_path, upload_origin, port, small, framing)
    assert result.status == 200 and result.body.startswith(echoed(small)), result.body
    assert cicap.methods_logged().count("REQMOD") == 1, read_text(cicap.access_log)


@pytest.mark.parametrize("framing", FRAMINGS)
def test_upload_past_the_scanning_limit_passes_unscanned_when_configured(
        reqmod_proxy, cicap, upload_origin, tmp_path, framing):
    proxy, port, _ = reqmod_proxy(cicap.port, "/echo", limit=scan_limit(SCAN_LIMIT, True))
    result = post(tmp_path, upload_origin, port, CLEAN_UPLOAD, framing)
    assert result.status == 200, (result.status, result.stderr)
    assert result.body.startswith(echoed(CLEAN_UPLOAD)), result.body
    assert "REQMOD" not in cicap.methods_logged()
    log = proxy.log_text()
    assert "REQMOD: request body passed unscanned: larger than the scanning limit" in log, log
