#!/usr/bin/env python3
"""The Windows program under wine publishing to the platform double, beside the Linux program.

Usage: publish_double.py WINE_RUN TOOL_EXE LINUX_TOOL PLATFORM_DOUBLE ENGINE_RELEASE GAME_DIR

The double (node, tests/platform/platform_double.js) serves HTTPS and the upload socket on the
host's loopback with a leaf for 127.0.0.1 signed by a root made here; the program trusts that root
through MOLTRAVINE_CA_FILE. The sample game is packaged by the Windows program, then published
by it over HTTPS and over the upload socket (`--socket`, whose close 1000 "done" must reach the
double although the program ends right after the result), and by the Linux program over HTTPS
from the same folder: the double must receive the same bundle, byte for byte, every time, and the
Windows program's report and output must say what the Linux program's say. Then a bundle named
with backslashes (relative and absolute) and no --out-dir gets its report beside it. Last, an
--out-dir with a name Windows cannot hold is refused before any request, and nothing is made.
"""
import gzip
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from wine_checks import check, finish, windows_path

WINE_RUN, TOOL, LINUX_TOOL, DOUBLE, ENGINE_RELEASE, GAME = sys.argv[1:7]
TOKEN = "tok-wine-7d2a"


def make_certificates(dir_):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=dir_, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    with open(os.path.join(dir_, "leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=Moltravine Wine Publish Root", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "leaf.key",
            "-out", "leaf.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "leaf.ext", "-out", "leaf.pem")


class Double:
    """The platform double with one scenario; it ends when its standard input closes."""

    def __init__(self, work, certs):
        self.scenario = os.path.join(work, "scenario.json")
        self.log_path = os.path.join(work, "requests.log")
        self.set_scenario(1)
        self.process = subprocess.Popen(["node", DOUBLE, certs, self.scenario, self.log_path, "300"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.origin = "https://127.0.0.1:" + self.process.stdout.readline().strip()

    def set_scenario(self, run, **members):
        """A scenario of new text: the double starts afresh from it, with an empty log."""
        with open(self.scenario, "w") as f:
            json.dump({"tokens": [TOKEN], "games": ["g1"], "run": run, **members}, f)
        open(self.log_path, "w").close()

    def log(self, kind):
        with open(self.log_path) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [line for line in lines if line.get("kind") == kind]

    def socket_closes(self):
        """How the upload sockets ended, once the double logged one end, or after 10 s."""
        until = time.monotonic() + 10
        while True:
            closes = [(line["code"], line["reason"]) for line in self.log("socket") if line.get("event") == "close"]
            if closes or time.monotonic() > until:
                return closes
            time.sleep(0.02)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def run(command, env_extra, cwd=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MOLTRAVINE_CA_FILE", "MOLTRAVINE_PUBLIC_KEY", "MOLTRAVINE_PRIVATE_KEY")}
    env.update(env_extra)
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=300, cwd=cwd)


def make_bundle(path):
    """A small client bundle (gzip of a ustar archive) at `path`."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, data in (("client/main.bin", b"bundle bytes\n" * 64), ("moltravine.txt", b"name=Bundled\n")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            archive.addfile(info, io.BytesIO(data))
    with open(path, "wb") as f:
        f.write(gzip.compress(buffer.getvalue()))


def report_of(folder):
    with open(os.path.join(folder, "publish-report.json")) as f:
        return json.load(f)


def main():
    work = tempfile.mkdtemp(prefix="moltravine-wine-publish-")
    double = None
    try:
        certs = os.path.join(work, "certs")
        os.makedirs(certs)
        make_certificates(certs)
        double = Double(work, certs)
        upload = os.path.join(work, "upload")
        packaged = run([WINE_RUN, TOOL, "package", "--web", windows_path(GAME), "--offline", "--manifest",
                        windows_path(ENGINE_RELEASE), "--out", windows_path(upload)], {})
        check(packaged.returncode == 0, "the Windows program packaged the sample game\n" + packaged.stderr)

        def publish(program, path, reports, extra):
            env = {"MOLTRAVINE_API_BASE": double.origin, "MOLTRAVINE_CA_FILE": path(os.path.join(certs, "ca.pem")),
                   "MOLTRAVINE_ACCESS_TOKEN": TOKEN}
            return run([*program, "publish", "--game-id", "g1", "--upload", path(upload), "--out-dir", path(reports),
                        *extra], env)

        linux_reports = os.path.join(work, "linux-reports")
        linux = publish([LINUX_TOOL], os.path.abspath, linux_reports, [])
        check(linux.returncode == 0, "the Linux program published the folder\n" + linux.stderr)
        linux_report = report_of(linux_reports)
        linux_bundles = [line["bodySha256"] for line in double.log("http") if "/bundle" in line["path"]]
        check(linux_bundles == [linux_report["bundleSha256"]], "the Linux program's bundle arrived")

        for transport, extra in (("http", []), ("socket", ["--socket"])):
            # Over the socket, an answer without a published client: the program ends right after
            # the result, with no hosted address to ask for.
            if transport == "http":
                double.set_scenario(2)
            else:
                double.set_scenario(3, clientPublished=False)
            reports = os.path.join(work, "reports-" + transport)
            windows = publish([WINE_RUN, TOOL], windows_path, reports, extra)
            check(windows.returncode == 0, f"the Windows program published over {transport}\n" + windows.stderr)
            if windows.returncode != 0:
                continue
            check(TOKEN not in windows.stdout + windows.stderr, f"no token in the output ({transport})")
            report = report_of(reports)
            check(report["transport"] == transport, f"the report names the transport {transport}")
            check(report["bundleSha256"] == linux_report["bundleSha256"] and
                  report["bundleBytes"] == linux_report["bundleBytes"],
                  f"the same bundle as the Linux program's ({transport})")
            if transport == "http":
                arrived = [line["bodySha256"] for line in double.log("http") if "/bundle" in line["path"]]
                # The report differs only in where the platform was, which is the same origin here.
                check(report == linux_report, "the report is the Linux program's, member for member\n" +
                      json.dumps(report) + "\n" + json.dumps(linux_report))
                check(windows.stdout == linux.stdout, "the output is the Linux program's\n" + windows.stdout)
            else:
                arrived = [line["sha256"] for line in double.log("socket") if line.get("event") == "complete"]
                check(windows.stdout.startswith(f"Uploading {report['bundleBytes']} bytes over the upload socket\n"),
                      "the output names the upload socket\n" + windows.stdout)
                closes = double.socket_closes()
                check(closes == [(1000, "done")], f"the upload socket closed with 1000 done before the end: {closes}")
            check(arrived == [linux_report["bundleSha256"]], f"the double received that bundle ({transport})")

        # A bundle named with the system's separators, relative and absolute, without --out-dir:
        # the report goes beside the bundle, never into the working folder.
        dist = os.path.join(work, "dist")
        os.makedirs(dist)
        make_bundle(os.path.join(dist, "bundle.tar.gz"))
        env = {"MOLTRAVINE_API_BASE": double.origin, "MOLTRAVINE_CA_FILE": windows_path(os.path.join(certs, "ca.pem")),
               "MOLTRAVINE_ACCESS_TOKEN": TOKEN}
        for run_number, bundle in ((4, "dist\\bundle.tar.gz"), (5, windows_path(os.path.join(dist, "bundle.tar.gz")))):
            double.set_scenario(run_number)
            for folder in (work, dist):
                if os.path.exists(os.path.join(folder, "publish-report.json")):
                    os.remove(os.path.join(folder, "publish-report.json"))
            published = run([WINE_RUN, TOOL, "publish", "--game-id", "g1", "--bundle", bundle], env, cwd=work)
            check(published.returncode == 0, f"the Windows program published the bundle {bundle}\n" + published.stderr)
            check(os.path.exists(os.path.join(dist, "publish-report.json")),
                  f"the report of --bundle {bundle} is beside the bundle")
            check(not os.path.exists(os.path.join(work, "publish-report.json")),
                  f"the report of --bundle {bundle} is not in the working folder")

        # A report folder Windows cannot hold as typed: refused when the options are read, so the
        # platform hears nothing and no folder is made.
        refused = (("nul", "a name is a Windows device name"), ("aux.txt", "a name is a Windows device name"),
                   ("CON", "a name is a Windows device name"), ("COM1", "a name is a Windows device name"),
                   ("LPT9", "a name is a Windows device name"), ("conin$", "a name is a Windows device name"),
                   ("o?x", 'the path has one of < > : " | ? *'), ("out.", "a name ends with a dot or a space"),
                   ("out ", "a name ends with a dot or a space"),
                   # The device namespace: nul there is the null device, not a volume to write below.
                   (r"\\.\nul", "a name is a Windows device name"),
                   (r"\\.\COM1\reports", "a name is a Windows device name"))
        for name, problem in refused:
            double.set_scenario(6)
            before = sorted(os.listdir(work))
            env = {"MOLTRAVINE_API_BASE": double.origin, "MOLTRAVINE_CA_FILE": windows_path(os.path.join(certs, "ca.pem")),
                   "MOLTRAVINE_ACCESS_TOKEN": TOKEN}
            refusal = run([WINE_RUN, TOOL, "publish", "--game-id", "g1", "--upload", "upload", "--out-dir", name], env,
                          cwd=work)
            check(refusal.returncode == 1, f"--out-dir {name!r} is refused\n" + refusal.stderr)
            quoted = name.replace("\\", "\\\\")
            check(refusal.stderr == f'moltravine: --out-dir "{quoted}": {problem}\n',
                  f"--out-dir {name!r} is refused with the option named\n" + refusal.stderr)
            check(double.log("http") == [] and double.log("socket") == [], f"--out-dir {name!r}: nothing was sent")
            check(sorted(os.listdir(work)) == before, f"--out-dir {name!r}: nothing was made")
    finally:
        if double:
            double.close()
        shutil.rmtree(work, ignore_errors=True)
    finish()


main()
