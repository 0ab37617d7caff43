"""The cipher and the transfer files, checked against published vectors and openssl."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support
from refserver import transferfile
from refserver.blowfish import Blowfish


def openssl_bf(data, key, decrypt=False):
    command = ["openssl", "enc", "-bf-ecb", "-provider", "legacy", "-provider", "default",
               "-K", key.hex(), "-nopad"] + (["-d"] if decrypt else [])
    result = subprocess.run(command, input=data, capture_output=True)
    if result.returncode != 0:
        raise unittest.SkipTest("openssl without Blowfish: %s" % result.stderr.decode())
    return result.stdout


class Cipher(unittest.TestCase):
    def test_published_vectors(self):
        # (key, plain, cipher) from the published Blowfish test vectors.
        vectors = [("0000000000000000", "0000000000000000", "4EF997456198DD78"),
                   ("FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"),
                   ("3000000000000000", "1000000000000001", "7D856F9A613063F2"),
                   ("FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D")]
        for key, plain, cipher in vectors:
            with self.subTest(key=key):
                box = Blowfish(bytes.fromhex(key))
                self.assertEqual(box.encrypt_ecb(bytes.fromhex(plain)).hex().upper(), cipher)
                self.assertEqual(box.decrypt_ecb(bytes.fromhex(cipher)).hex().upper(), plain)

    def test_sixteen_byte_key_agrees_with_openssl(self):
        data = bytes(range(48))
        key = transferfile.TRANSFER_FILE_KEY
        self.assertEqual(len(key), 16)
        self.assertEqual(Blowfish(key).encrypt_ecb(data), openssl_bf(data, key))

    def test_buffer_length(self):
        for length in (0, 7, 9):
            with self.subTest(length=length):
                with self.assertRaisesRegex(ValueError, "Incorrect buffer length"):
                    Blowfish(b"k" * 16).encrypt_ecb(b"x" * length)


class TransferFiles(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="refserver-tf-")

    def tearDown(self):
        shutil.rmtree(self.temp)

    def run_command(self, *args):
        out = os.path.join(self.temp, "task.vrk")
        subprocess.run([sys.executable, support.RUN, "transfer-file", "--out", out] + list(args),
                       check=True)
        with open(out, "rb") as handle:
            return handle.read()

    def test_file_layout_read_by_openssl(self):
        data = self.run_command("--action", "download", "--server", "127.0.0.5", "--port", "443",
                                "--user", "alice", "--code", "DL42", "--process-id", "77",
                                "--expiration", "500000")
        self.assertEqual(data[:6], b"VRK001")
        hex_text = data[6:].decode("ascii")
        self.assertRegex(hex_text, r"^[0-9A-F]+$")  # no line end after the hex text
        raw = bytes.fromhex(hex_text)
        self.assertEqual(len(raw) % 8, 0)
        plain = openssl_bf(raw, transferfile.TRANSFER_FILE_KEY, decrypt=True).rstrip(b"\0")
        self.assertEqual(plain.decode(), (
            "<vrk><version>1</version><appurl>https://localhost/upgrade</appurl>"
            "<expiration>500000</expiration><action>download</action><server>127.0.0.5</server>"
            "<port>443</port><transferCode>DL42</transferCode><userName>alice</userName>"
            "<processId>77</processId></vrk>"))

    def test_actions_and_versions(self):
        finder = transferfile.decipher(self.run_command("--action", "finder", "--send-to", "Site B"))
        self.assertIn("<action>finder</action>", finder)
        self.assertIn("<sendTo>Site B</sendTo>", finder)
        self.assertNotIn("<transferCode>", finder)
        transfer = transferfile.decipher(self.run_command("--action", "transfer", "--location",
                                                          "/tmp/1234.dat"))
        self.assertIn("<location>/tmp/1234.dat</location>", transfer)
        hour = transferfile.current_hour_number()
        expiry = int(transfer.split("<expiration>")[1].split("<")[0])
        self.assertIn(expiry - hour, (23, 24))
        old = self.run_command("--action", "transfer", "--format-version", "002",
                               "--content-version", "2")
        self.assertEqual(old[:6], b"VRK002")
        self.assertIn("<version>2</version>", transferfile.decipher(old))


if __name__ == "__main__":
    unittest.main()
