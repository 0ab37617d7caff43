"""What a folder holds, compared by content: the end-to-end tests check that every file sent
arrives byte for byte, whatever the server names it."""
import collections
import hashlib
import os


def sha256_of(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def contents_below(folder, keep=lambda path: True):
    """The multiset of file contents (as SHA-256) of every regular file below folder."""
    found = collections.Counter()
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path) and keep(path):
                found[sha256_of(path)] += 1
    return found
