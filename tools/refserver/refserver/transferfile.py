"""Transfer files: the enciphered task file a web page hands the user ("VRK", "001", hex text)."""

import time

from .blowfish import Blowfish

# The 16-byte key that the server and the agent both hold for transfer files: "Halvyn-VRK-001!~".
TRANSFER_FILE_KEY = bytes.fromhex("48616c76796e2d56524b2d303031217e")
FORMAT_LETTERS = "VRK"
FORMAT_VERSION = "001"
CONTENT_VERSION = "1"
ACTIONS = ("download", "finder", "transfer")


def current_hour_number(now=None):
    return int((time.time() if now is None else now) // 3600)


def plain_text(action, server="", port="", user="", code="", location="", send_to="",
               process_id="", expiration=None, appurl="https://localhost/upgrade",
               version=CONTENT_VERSION):
    """The tagged plain text. Values are written as they stand (the reader decodes nothing)."""
    if expiration is None:
        expiration = current_hour_number() + 24
    children = [("version", version), ("appurl", appurl), ("expiration", str(expiration)),
                ("action", action)]
    if action in ("download", "finder"):
        children += [("server", server), ("port", str(port)), ("transferCode", code),
                     ("userName", user)]
    if action == "finder":
        children.append(("sendTo", send_to))
    if action == "transfer":
        children.append(("location", location))
    if process_id != "":
        children.append(("processId", str(process_id)))
    inner = "".join("<%s>%s</%s>" % (name, value, name) for name, value in children if value != "")
    return "<vrk>%s</vrk>" % inner


def encipher(plain, key=TRANSFER_FILE_KEY, format_version=FORMAT_VERSION):
    """The whole file: letters, format version and the cipher text as hex, without a line end."""
    data = plain.encode("latin-1") if isinstance(plain, str) else bytes(plain)
    data += b"\0" * (-len(data) % 8)
    if not data:
        data = b"\0" * 8
    cipher = Blowfish(key).encrypt_ecb(data)
    return (FORMAT_LETTERS + format_version + cipher.hex().upper()).encode("ascii")


def decipher(file_bytes, key=TRANSFER_FILE_KEY):
    """Reads a transfer file back into its plain text (for tests)."""
    text = file_bytes.split(b"\0", 1)[0].decode("latin-1")
    if text[:3] != FORMAT_LETTERS:
        raise ValueError("not a transfer file")
    raw = bytes.fromhex(text[6:])
    plain = Blowfish(key).decrypt_ecb(raw)
    return plain.split(b"\0", 1)[0].decode("latin-1")


def write_transfer_file(path, plain, key=TRANSFER_FILE_KEY, format_version=FORMAT_VERSION):
    data = encipher(plain, key, format_version)
    with open(path, "wb") as handle:
        handle.write(data)
    return data
