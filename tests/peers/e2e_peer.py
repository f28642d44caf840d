#!/usr/bin/env python3
"""A private sshd or dropbear on a free loopback port for the e2e tests, run as root.

    e2e_peer.py sshd|dropbear DIR [--authorized-key PUB]... [--password] [--option K=V]...

Host keys, configuration and the daemon's log live in DIR (the caller removes
it). One JSON line on stdout once the daemon listens: port, pid, log, and the
password when --password asked for one. Then commands on stdin, one a line:
"stop" stops the daemon and its session processes (each by PID) and answers
"stopped". End of stdin or SIGTERM: the daemon is stopped, the test user's
password is "*" again and dropbear's keys file is put back; the locks go with
this process. The password is never written anywhere but that one line.
"""
import fcntl
import json
import os
import pwd
import secrets
import signal
import socket
import string
import subprocess
import sys
import time

USER = "sshtest"
LOCK_FILE = "/run/zentrope-sshtest.lock"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(proc, port):
    for _ in range(200):
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class Peer:
    def __init__(self, kind, directory, keys, password, options):
        self.kind, self.dir, self.keys, self.options = kind, directory, keys, options
        self.proc = None
        self.password = None
        self.lock = None
        self.keys_lock = None
        self.keys_file = None
        self.keys_before = None
        if password:
            self.set_password()

    def set_password(self):
        self.lock = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        alphabet = string.ascii_letters + string.digits
        self.password = "".join(secrets.choice(alphabet) for _ in range(20))
        subprocess.run(["/usr/sbin/chpasswd"], input=f"{USER}:{self.password}\n", text=True, check=True)

    def authorized_keys(self):
        return "".join(open(k).read() for k in self.keys)

    def start(self):
        port = free_port()
        log = os.path.join(self.dir, f"{self.kind}.log")
        os.chmod(self.dir, 0o755)  # sshd reads the keys file as the test user
        if self.kind == "sshd":
            key = os.path.join(self.dir, "ssh_host_ed25519_key")
            subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
            keys = os.path.join(self.dir, "authorized_keys")
            with open(keys, "w") as f:
                f.write(self.authorized_keys())
            os.chmod(keys, 0o644)
            config = os.path.join(self.dir, "sshd_config")
            with open(config, "w") as f:
                f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {key}\n"
                        f"PidFile {os.path.join(self.dir, 'sshd.pid')}\nLogLevel DEBUG2\n"
                        f"AuthorizedKeysFile {keys}\nStrictModes no\nUsePAM no\nPasswordAuthentication yes\n")
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
            argv = ["/usr/sbin/sshd", "-D", "-e", "-f", config]
            for option in self.options:
                argv += ["-o", option]
        else:
            key = os.path.join(self.dir, "dropbear_ed25519_host_key")
            subprocess.run(["/usr/bin/dropbearkey", "-t", "ed25519", "-f", key],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.write_dropbear_keys()
            argv = ["/usr/sbin/dropbear", "-F", "-E", "-r", key, "-p", f"127.0.0.1:{port}"]
        with open(log, "w") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        if not wait_listening(self.proc, port):
            raise RuntimeError(f"{self.kind} did not start: {open(log).read()}")
        if self.kind == "sshd":
            # The readiness probe's connection is logged before the caller counts any of its own.
            for _ in range(200):
                if "Connection from" in open(log).read():
                    break
                time.sleep(0.025)
        info = {"port": port, "pid": self.proc.pid, "log": log}
        if self.password is not None:
            info["password"] = self.password
        return info

    # dropbear reads keys only from ~sshtest/.ssh/authorized_keys: under a lock
    # on that directory, what was there goes back at the end.
    def write_dropbear_keys(self):
        user = pwd.getpwnam(USER)
        ssh = os.path.join(user.pw_dir, ".ssh")
        if not os.path.isdir(ssh):
            os.mkdir(ssh, 0o700)
            os.chown(ssh, user.pw_uid, user.pw_gid)
        self.keys_lock = os.open(ssh, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(self.keys_lock, fcntl.LOCK_EX)
        self.keys_file = os.path.join(ssh, "authorized_keys")
        if os.path.exists(self.keys_file):
            self.keys_before = open(self.keys_file).read()
        with open(self.keys_file, "w") as f:
            f.write(self.authorized_keys())
        os.chown(self.keys_file, user.pw_uid, user.pw_gid)
        os.chmod(self.keys_file, 0o600)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        sessions = children(self.proc.pid)
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for pid in sessions:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def cleanup(self):
        self.stop()
        if self.password is not None:
            subprocess.run(["/usr/sbin/usermod", "-p", "*", USER], check=False)
            self.password = None
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None
        if self.keys_file is not None:
            if self.keys_before is not None:
                with open(self.keys_file, "w") as f:
                    f.write(self.keys_before)
            else:
                os.remove(self.keys_file)
            self.keys_file = None
        if self.keys_lock is not None:
            os.close(self.keys_lock)
            self.keys_lock = None


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] not in ("sshd", "dropbear"):
        print(__doc__, file=sys.stderr)
        return 2
    kind, directory, rest = args[0], args[1], args[2:]
    keys, options, password = [], [], False
    while rest:
        flag = rest.pop(0)
        if flag == "--authorized-key":
            keys.append(rest.pop(0))
        elif flag == "--option":
            options.append(rest.pop(0))
        elif flag == "--password":
            password = True
        else:
            print(f"unknown argument {flag}", file=sys.stderr)
            return 2

    def on_term(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_term)
    peer = Peer(kind, directory, keys, password, options)
    try:
        print(json.dumps(peer.start()), flush=True)
        for line in sys.stdin:
            if line.strip() == "stop":
                peer.stop()
                print("stopped", flush=True)
    finally:
        peer.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
