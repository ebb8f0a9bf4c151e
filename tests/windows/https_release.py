#!/usr/bin/env python3
"""The Windows program under wine fetching the engine release over HTTPS from `openssl s_server`.

Usage: https_release.py WINE_RUN TOOL_EXE ENGINE_RELEASE GAME_DIR

Games load the engine only from https://engine.moltravine.dev/engine, so the test runs in
namespaces of its own: a network namespace with just its loopback interface, where the server
can take port 443, and a mount namespace whose /etc/hosts sends that name to 127.0.0.1. Runs of
`package --web`, each against its own server:
  - trusting the system store "ROOT" with nothing set: wine fills that store from the host's
    /etc/ssl/certs/ca-certificates.crt whenever it is opened, so the run happens in a further
    mount namespace where that file is the host's bundle with the test's root added;
  - the same without the test's root, which must be refused;
  - trusting the test's root through MOLTRAVINE_CA_FILE, and again with the bundle in a folder
    whose name is not ASCII;
  - a leaf for another host name, which must be refused.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from wine_checks import check, finish, windows_path

WINE_RUN, TOOL, ENGINE_RELEASE, GAME = sys.argv[1:5]
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
ENGINE_HOST = "engine.moltravine.dev"
INSIDE = "MOLTRAVINE_WINE_TEST_NAMESPACES"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(dir_):
    """A root, a leaf for 127.0.0.1 and localhost, and a leaf for another host, all signed by the root."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=Moltravine Wine Test Root", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", cwd=dir_)
    for name, alt in (("leaf", "DNS:" + ENGINE_HOST), ("other", "DNS:elsewhere.example")):
        with open(os.path.join(dir_, name + ".ext"), "w") as f:
            f.write(f"subjectAltName={alt}\nbasicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                name + ".key", "-out", name + ".csr", "-subj", "/CN=" + alt.split(",")[0][4:], cwd=dir_)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days",
                "2", "-extfile", name + ".ext", "-out", name + ".pem", cwd=dir_)


class Server:
    """`openssl s_server -WWW` on port 443 of the namespace's loopback, serving `root`; it ends by
    itself after a minute and is killed when the run is over."""

    def __init__(self, root, cert, key):
        self.process = subprocess.Popen(
            ["timeout", "60", "openssl", "s_server", "-WWW", "-accept", "127.0.0.1:443", "-cert", cert, "-key", key,
             "-tls1_3"],
            cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        line = self.process.stdout.readline()
        while line and not line.startswith("ACCEPT"):
            line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("openssl s_server did not start")

    def close(self):
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()


def package(work, base, env_extra, namespace_bundle=None):
    game = os.path.join(work, "game")
    shutil.rmtree(game, ignore_errors=True)
    shutil.copytree(GAME, game)
    out = os.path.join(work, "upload")
    shutil.rmtree(out, ignore_errors=True)
    env = {k: v for k, v in os.environ.items() if k != "MOLTRAVINE_CA_FILE"}
    env.update(MOLTRAVINE_WEB_RUNTIME_BASE=base, **env_extra)
    command = [WINE_RUN, TOOL, "package", "--web", windows_path(game), "--out", windows_path(out), "--remote-out",
               windows_path(os.path.join(work, "remote"))]
    if namespace_bundle:
        # Only this process and its children see the bundle in place of the host's.
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" ' + SYSTEM_BUNDLE + ' && exec "$@"', namespace_bundle, *command]
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    return run, os.path.isdir(out) and bool(os.listdir(out))


def private_wine_prefix(work):
    """A copy of the run's wine prefix, so that this test's programs get a wine server of their own.

    Wine's server makes the programs' sockets; one already serving the shared prefix runs outside
    this network namespace, and the program's connections would leave it for the host's loopback.
    """
    shared = os.environ.get("WINEPREFIX") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(WINE_RUN))), "build-windows", "wine-prefix")
    private = os.path.join(work, "wine-prefix")
    subprocess.run(["cp", "-a", shared, private], check=True)
    os.environ["WINEPREFIX"] = private
    return private


def stop_wine_server():
    wine = subprocess.run(["dpkg", "-L", "wine64"], capture_output=True, text=True, check=True).stdout.split()
    server = os.path.join(os.path.dirname(next(p for p in wine if p.endswith("/wine64"))), "wineserver")
    subprocess.run([server, "-k"], env=os.environ, capture_output=True)


def enter_namespaces(work):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost {ENGINE_HOST}\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)


def main():
    if os.environ.get(INSIDE) != "1":
        # Without root, a user namespace maps this user to root inside.
        as_root = [] if os.geteuid() == 0 else ["--map-root-user"]
        os.execvpe("unshare", ["unshare", *as_root, "--mount", "--net", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], dict(os.environ, **{INSIDE: "1"}))
    work = tempfile.mkdtemp(prefix="moltravine-wine-https-")
    servers = []

    def stop_servers():
        while servers:
            servers.pop().close()

    try:
        enter_namespaces(work)
        private_wine_prefix(work)
        certs = os.path.join(work, "certs")
        os.makedirs(certs)
        make_certificates(certs)
        www = os.path.join(work, "www")
        os.makedirs(www)
        os.symlink(os.path.abspath(ENGINE_RELEASE), os.path.join(www, "engine"))
        bundle = os.path.join(work, "bundle.crt")
        with open(bundle, "w") as out, open(SYSTEM_BUNDLE) as system, open(os.path.join(certs, "ca.pem")) as root:
            out.write(system.read() + "\n" + root.read())

        def serve(leaf):
            server = Server(www, os.path.join(certs, leaf + ".pem"), os.path.join(certs, leaf + ".key"))
            servers.append(server)
            return f"https://{ENGINE_HOST}/engine"

        base = serve("leaf")
        started = time.monotonic()
        run, wrote = package(work, base, {}, namespace_bundle=bundle)
        print(f"     (ROOT store run: {time.monotonic() - started:.1f} s)")
        check(run.returncode == 0 and wrote, "trusted through the ROOT store: package --web fetched the release\n" +
              run.stdout + run.stderr)
        check(f"Engine 1.58.0 from {base}" in run.stdout + run.stderr, "the release came from the HTTPS server")

        stop_servers()
        run, _ = package(work, serve("leaf"), {})
        check(run.returncode != 0 and "trusted root" in run.stderr,
              "without the test root in the ROOT store the server is refused\n" + run.stderr)

        stop_servers()
        run, wrote = package(work, serve("leaf"), {"MOLTRAVINE_CA_FILE": windows_path(os.path.join(certs, "ca.pem"))})
        check(run.returncode == 0 and wrote, "trusted through MOLTRAVINE_CA_FILE\n" + run.stdout + run.stderr)

        # A bundle in a folder named in three scripts: the variable is read as the system keeps it
        # (UTF-16), not through the ANSI code page, which holds none of the Greek or Japanese.
        stop_servers()
        named = os.path.join(certs, "racine-\u00e9-\u03b1\u03b2-\u65e5\u672c")
        os.makedirs(named)
        shutil.copy(os.path.join(certs, "ca.pem"), named)
        run, wrote = package(work, serve("leaf"), {"MOLTRAVINE_CA_FILE": windows_path(os.path.join(named, "ca.pem")),
                                                   "LC_ALL": "C.UTF-8"})
        check(run.returncode == 0 and wrote,
              "trusted through MOLTRAVINE_CA_FILE in a folder with a non-ASCII name\n" + run.stdout + run.stderr)

        stop_servers()
        run, _ = package(work, serve("other"), {"MOLTRAVINE_CA_FILE": windows_path(os.path.join(certs, "ca.pem"))})
        check(run.returncode != 0 and "certificate" in run.stderr,
              "a leaf for another host is refused\n" + run.stderr)
    finally:
        stop_servers()
        if os.environ.get("WINEPREFIX", "").startswith(work):
            stop_wine_server()
        shutil.rmtree(work, ignore_errors=True)
    finish()


main()
