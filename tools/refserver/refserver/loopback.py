"""Loopback addresses 127.0.0.N of a process's own, for servers on a fixed port (the agent speaks
HTTPS to port 443 only) when several tests, or several copies of the suite, run at once.

An address is claimed by binding the abstract local socket "perovex-loopback-127.0.0.N" (the C++
tests' LoopbackAddress does the same): no other process that takes its addresses this way gets it
while the claim is held, and the claim goes with the process. N runs from 2 to 254, the addresses
the test certificate (make-certs.sh) names.
"""

import random
import socket


def claim(address):
    """The socket that claims `address` for this process, or None when another holds it."""
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        holder.bind("\0perovex-loopback-" + address)
    except OSError:
        holder.close()
        return None
    return holder


def choose(bind, attempts=2000):
    """Claims a free address and calls bind(address), which binds what the caller needs there and
    raises OSError when that is taken. Returns (address, claim, what bind returned)."""
    pick = random.Random()
    for _ in range(attempts):
        address = "127.0.0.%d" % pick.randint(2, 254)
        holder = claim(address)
        if holder is None:
            continue
        try:
            return address, holder, bind(address)
        except OSError:
            holder.close()
    raise OSError("no free loopback address")


def refusing(port=443):
    """A claimed address where TCP `port` is bound without listening: a connection is refused at
    once, and no other program can listen there. Returns (address, [sockets to keep])."""
    def bind(address):
        bound = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            bound.bind((address, port))
        except OSError:
            bound.close()
            raise
        return bound
    address, holder, bound = choose(bind)
    return address, [holder, bound]
