"""Every endpoint, driven by curl only: a whole upload, a whole download, the side uploads, the
UDP answer and the fault knobs."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

import support
from refserver import cli, formats

SAMPLES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"


def sample_files():
    names = ["CT_small.dcm", "MR_small.dcm", "JPEG-lossy.dcm", "MR_small_RLE.dcm"]
    found = [os.path.join(SAMPLES, n) for n in names if os.path.exists(os.path.join(SAMPLES, n))]
    if len(found) < 2:
        raise unittest.SkipTest("pydicom sample files are missing")
    return found


def load_json(path):
    with open(path) as handle:
        return json.load(handle)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


class WholeUpload(support.ServerCase):
    def test_upload_road(self):
        rc, status, body, _ = self.api("SetupTransfer", {
            "username": "alice", "accesscode": "K", "prepxml": "%3Cstudy+StudyInstanceUID%3D%221%22%3E"})
        self.assertEqual((rc, status), (0, 200))
        code = formats.xml_tag_value(body.decode(), "transferid")
        self.assertTrue(code)
        self.assertEqual(formats.xml_tag_value(body.decode(), "accessurl"), "pri=" + self.server.url)
        prep = read(os.path.join(self.state, "transfers", code, "prep.xml"))
        self.assertEqual(prep, b'<study StudyInstanceUID="1">')

        dicoms = sample_files()
        block0 = b"".join(formats.build_upload_item(read(p)) for p in dicoms[:2])
        block1 = formats.build_upload_item(
            b"manual study file", '<meta type="sf"><fileName>notes.txt</fileName><d/></meta>')
        big = read(dicoms[2]) if len(dicoms) > 2 else os.urandom(9000)
        third = len(big) // 3 + 1
        parts = [big[i * third:(i + 1) * third] for i in range(3)]
        movie = os.urandom(3000)
        meta = '<meta type="sf"><fileName>clip.avi</fileName></meta>'

        self.assertEqual(self.put_block("/upl/%s/0/0-0" % code, block0, "BZ2")[1], 200)
        self.assertEqual(self.put_block("/upl/%s/1/0-0" % code, block1, "ZLIB")[1], 200)
        for index, part in enumerate(parts):
            self.assertEqual(self.put_block("/upl/%s/2/%d-3" % (code, index), part, "WEAK")[1], 200)
        for index in range(3):
            part = formats.build_manual_part(movie[index * 1000:(index + 1) * 1000], meta, index * 1000)
            self.assertEqual(self.put_block("/upl/%s/3/%d-3/DNS" % (code, index), part)[1], 200)

        # A block whose data do not match its MD5: "MD5 Exception", nothing kept.
        rc, status, body, _ = self.put_block("/upl/%s/4/0-0" % code, block1, "BZ2", bad_md5=True)
        self.assertEqual(status, 500)
        self.assertIn(b"MD5 Exception", body)

        # The completion check after a lost reply, and the block list of a resumed set-up.
        self.assertIn(b"<success/>", self.curl("GET", "/upl/%s/0/0-0" % code)[2])
        self.assertNotIn(b"<success/>", self.curl("GET", "/upl/%s/4/0-0" % code)[2])
        rc, status, body, _ = self.api("CheckTransfer", {"username": "alice", "accesscode": "K",
                                                         "transfercode": code}, post=False)
        reply = body.decode()
        self.assertEqual(formats.xml_tag_value(reply, "transferid"), code)
        blocks = formats.xml_elements(formats.xml_tag_value(reply, "blocks"), "block")
        keys = sorted((formats.xml_attribute(b, "number"), formats.xml_attribute(b, "part"))
                      for b in blocks)
        self.assertEqual(keys, [("0", ""), ("1", ""), ("2", "0"), ("2", "1"), ("2", "2"),
                                ("3", "0"), ("3", "1"), ("3", "2")])
        self.assertTrue(all(formats.xml_attribute(b, "status") == "COMPLETE" for b in blocks))

        self.assertEqual(self.api("TransferError", {"username": "alice", "accesscode": "K",
                                                    "transfercode": code,
                                                    "errmsg": "file+a%26b+unreadable"})[1], 200)
        self.assertEqual(self.api("CompleteTransfer", {"username": "alice", "accesscode": "K",
                                                       "transfercode": code})[1], 200)
        self.assertEqual(self.api("CheckTransfer", {"transfercode": "NOPE"}, post=False)[1], 404)

        files = os.path.join(self.state, "transfers", code, "files")
        self.assertEqual(read(os.path.join(files, "dicom/b0000-i0000.dcm")), read(dicoms[0]))
        self.assertEqual(read(os.path.join(files, "dicom/b0000-i0001.dcm")), read(dicoms[1]))
        self.assertEqual(read(os.path.join(files, "manual/notes.txt")), b"manual study file")
        self.assertEqual(read(os.path.join(files, "dicom/b0002-split.dcm")), big)
        self.assertEqual(read(os.path.join(files, "manual/clip.avi")), movie)

        result = subprocess.run([sys.executable, support.RUN, "summary", "--json", "--state", self.state],
                                capture_output=True, check=True)
        summary = json.loads(result.stdout)["transfers"][code]
        self.assertEqual(summary["status"], "complete")
        self.assertEqual(summary["errors"], ["file a&b unreadable"])
        self.assertEqual(summary["md5_exceptions"], 1)
        self.assertEqual(summary["files"]["dicom/b0000-i0000.dcm"]["md5"], formats.md5_hex(read(dicoms[0])))
        self.assertTrue(summary["files"]["dicom/b0000-i0000.dcm"]["md5_ok"])
        with open(os.path.join(self.state, "requests.log")) as handle:
            log = handle.read()
        self.assertIn("PUT /upl/%s/0/0-0 200 " % code, log)
        self.assertNotIn("accesscode", log)

    def test_access_codes_when_users_are_configured(self):
        with open(os.path.join(self.state, "config.json"), "w") as handle:
            json.dump({"users": {"bob": "secret"}}, handle)
        try:
            self.assertEqual(self.api("SetupTransfer", {"username": "bob", "accesscode": "wrong",
                                                        "prepxml": ""})[1], 401)
            self.assertEqual(self.api("SetupTransfer", {"username": "bob", "accesscode": "secret",
                                                        "prepxml": ""})[1], 200)
        finally:
            os.remove(os.path.join(self.state, "config.json"))


class WholeDownload(support.ServerCase):
    def add_download(self, *args):
        result = subprocess.run([sys.executable, support.RUN, "add-download", "--state", self.state,
                                 "--public-url", self.server.url] + list(args),
                                capture_output=True, text=True, check=True)
        return result.stdout.strip()

    def test_series_download_from_folder(self):
        source = os.path.join(self.temp, "study")
        for index, path in enumerate(sample_files()):
            folder = os.path.join(source, "series%d" % (index % 2))
            os.makedirs(folder, exist_ok=True)
            shutil.copy(path, folder)
        code = self.add_download("--folder", source, "--code", "SER1", "--block-size", "20000",
                                 "--localstorage", "/dl/out/", "--dlloc", "{localstorage}{folder}",
                                 "--modify", "1048592=DOE^JANE", "--reply", "dicomdir=true")
        self.assertEqual(code, "SER1")
        login = {"username": "alice", "accesscode": "K", "transfercode": code}
        rc, status, body, _ = self.api("CheckTransfer", login, post=False)
        self.assertEqual(formats.xml_tag_value(body.decode(), "transferid"), code)
        rc, status, body, _ = self.api("DLSeriesAction", login, post=False)
        reply = body.decode()
        self.assertEqual(status, 200)
        self.assertEqual(formats.xml_tag_value(reply, "localstorage"), "/dl/out/")
        self.assertEqual(formats.xml_tag_value(reply, "dicomdir"), "true")
        blocks = formats.xml_elements(formats.xml_tag_value(reply, "blocks"), "block")
        self.assertGreaterEqual(len(blocks), 2)
        rebuilt = {}
        for block in blocks:
            number = formats.xml_attribute(block, "number")
            block_id = formats.xml_attribute(block, "id")
            self.assertTrue(formats.xml_attribute(block, "dlloc").startswith("/dl/out/series"))
            rc, status, data, head = self.curl("GET", "/dl/%s/%s" % (code, number))
            self.assertEqual(status, 200)
            self.assertEqual(len(data), int(formats.xml_attribute(block, "size")))
            entries = formats.parse_standard_block(data)
            self.assertIn("ZTK-FileCount: %d" % len(entries), head)
            for payload, meta in entries:
                name = formats.xml_value_nocase(meta, "fileName")[0].replace("\\", "/")
                rebuilt[name] = rebuilt.get(name, b"") + payload
            self.assertEqual(self.api("CompleteBlock", dict(login, block_id=block_id,
                                                            transfer_time_ms="12"))[1], 200)
            self.assertEqual(self.api("UpdateDLSeriesAction", dict(
                login, block_id=block_id, status="Parse", message="%2Fdl%2Fout%2F"))[1], 200)
            rc, status, mods, _ = self.api("DLSeriesModifications", dict(login, block_id=block_id),
                                           post=False)
            self.assertIn(b"<modification><tag>1048592</tag><value>DOE^JANE</value>", mods)
        for index, path in enumerate(sample_files()):
            name = "series%d/%s" % (index % 2, os.path.basename(path))
            self.assertEqual(rebuilt[name], read(path), name)
        self.assertEqual(self.api("CompleteTransfer", login)[1], 200)
        with open(os.path.join(self.state, "downloads", code, "download.json")) as handle:
            record = json.load(handle)
        self.assertEqual(record["status"], "complete")
        self.assertEqual(len(record["completed_blocks"]), len(blocks))
        self.assertIn({"call": "UpdateDLSeriesAction", "transfercode": code,
                       "block_id": blocks and formats.xml_attribute(blocks[0], "id"),
                       "status": "Parse", "message": "/dl/out/"}, record["reports"])

    def test_a_list_that_offers_only_blocks_not_reported_complete(self):
        # "--offer incomplete": each list leaves out the blocks reported complete, down to none;
        # the default offers every block whatever was reported.
        source = os.path.join(self.temp, "offered")
        for index, path in enumerate(sample_files()[:3]):
            os.makedirs(os.path.join(source, "s%d" % index), exist_ok=True)
            shutil.copy(path, os.path.join(source, "s%d" % index))
        for offer, left in (("incomplete", [2, 1, 0]), ("all", [3, 3, 3])):
            with self.subTest(offer=offer):
                code = self.add_download("--folder", source, "--offer", offer)
                login = {"username": "alice", "accesscode": "K", "transfercode": code}

                def offered():
                    body = self.api("DLSeriesAction", login, post=False)[2].decode()
                    return [formats.xml_attribute(block, "id")
                            for block in formats.xml_elements(formats.xml_tag_value(body, "blocks"), "block")]
                ids = offered()
                self.assertEqual(len(ids), 3)
                for block_id, count in zip(ids, left):
                    self.assertEqual(self.api("CompleteBlock", dict(login, block_id=block_id))[1], 200)
                    self.assertEqual(len(offered()), count)

    def test_error_and_cancel_reports_of_a_download(self):
        folder = os.path.join(self.temp, "reported")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(sample_files()[0], folder)
        code = self.add_download("--folder", folder, "--code", "ERR1")
        login = {"username": "alice", "accesscode": "K", "transfercode": code}
        self.assertEqual(self.api("TransferError", dict(login, errmsg="block+ERR1-B0%3A+HTTP+500"))[1],
                         200)
        self.assertEqual(self.api("CancelTransfer", login)[1], 200)
        self.assertEqual(self.api("TransferError", dict(login, transfercode="NOPE"))[1], 404)
        result = subprocess.run([sys.executable, support.RUN, "summary", "--json", "--state", self.state],
                                capture_output=True, check=True)
        summary = json.loads(result.stdout)["downloads"][code]
        self.assertEqual(summary["status"], "cancelled")
        self.assertEqual(summary["errors"], ["block ERR1-B0: HTTP 500"])
        # Without --json a digest a person reads: one line a download, its errors below it.
        digest = subprocess.run([sys.executable, support.RUN, "summary", "--state", self.state],
                                capture_output=True, text=True, check=True).stdout.splitlines()
        self.assertIn("download ERR1: status cancelled, blocks 1, completed 0, reports 0, errors 1", digest)
        self.assertIn("  error: block ERR1-B0: HTTP 500", digest)
        self.assertTrue(digest[-1].startswith("requests: "), digest)
        self.assertLess(len(digest), 10, digest)

    def test_a_download_of_a_folder_that_is_not_there_is_refused(self):
        # A typo in a recipe's path: no download is offered (an agent would fetch nothing and end
        # as if all had arrived), and the refusal names the folder.
        not_a_folder = os.path.join(self.temp, "file.dcm")
        shutil.copy(sample_files()[0], not_a_folder)
        for folder in (os.path.join(self.temp, "no-such-folder"), not_a_folder):
            with self.subTest(folder):
                result = subprocess.run([sys.executable, support.RUN, "add-download", "--state", self.state,
                                         "--folder", folder, "--code", "NONE1"], capture_output=True, text=True)
                self.assertEqual(2, result.returncode, result.stderr)
                self.assertEqual("", result.stdout)
                self.assertIn("the folder %r does not exist" % folder, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.state, "downloads", "NONE1")))

    def test_compressed_blocks_fetched_by_url_and_round_trip_of_an_upload(self):
        # An upload first, then the same files offered back as a "blk-" download in the
        # compressed study layout that is fetched through the block's own URL.
        rc, status, body, _ = self.api("SetupTransfer", {"username": "a", "accesscode": "k",
                                                         "prepxml": ""})
        upload = formats.xml_tag_value(body.decode(), "transferid")
        dicoms = sample_files()
        block = b"".join(formats.build_upload_item(read(p)) for p in dicoms)
        self.assertEqual(self.put_block("/upl/%s/0/0-0" % upload, block, "ZLIB")[1], 200)
        code = self.add_download("--upload", upload, "--code", "blk-RT1", "--layout", "df",
                                 "--localstorage", "/x/")
        rc, status, body, _ = self.api("DLTransferBlock", {"transfercode": code}, post=False)
        blocks = formats.xml_elements(formats.xml_tag_value(body.decode(), "blocks"), "block")
        got = []
        for element in blocks:
            url = formats.xml_attribute(element, "url")
            self.assertEqual(formats.xml_attribute(element, "keepFile"), "true")
            self.assertTrue(url.startswith(self.server.url + "/dlres/"))
            rc, status, data, _ = self.curl("GET", url[len(self.server.url):])
            self.assertEqual(status, 200)
            got += [payload for _, payload in formats.parse_study_block(zlib.decompress(data))]
        self.assertEqual(sorted(got), sorted(read(p) for p in dicoms))
        self.assertEqual(self.curl("GET", "/dl/%s/99" % code)[1], 404)


class SideEndpoints(support.ServerCase):
    tls = False

    def test_upgrade_reply(self):
        rc, status, body, _ = self.curl("GET", "/api/v1/halvyn/client/upgrade?app_name=Pellum&client_ver=5.0.0.0")
        reply = json.loads(body)
        self.assertEqual((status, reply["status"], reply["apiResult"]["upgradeUrl"]), (200, "SUCCESS", ""))
        with open(os.path.join(self.state, "config.json"), "w") as handle:
            json.dump({"upgrade": {"json": {"status": "SUCCESS", "apiResult": {
                "upgradeAvailable": True, "upgradeUrl": "https://x/p.deb",
                "upgradeVersion": "5.1.0.0", "upgradeNotes": "one~two"}}}}, handle)
        try:
            reply = json.loads(self.curl("GET", "/api/v1/halvyn/client/upgrade")[2])
            self.assertEqual(reply["apiResult"]["upgradeVersion"], "5.1.0.0")
        finally:
            os.remove(os.path.join(self.state, "config.json"))

    def test_log_bundle_and_self_test_uploads(self):
        bundle = b"=" * 59 + b"\r\n PEROVEX LOG BUNDLE\r\n"
        compressed = zlib.compress(bundle, 6)
        headers = ["Compression-State: NONE", "Original-MD5: " + formats.md5_hex(compressed),
                   "Original-Length: %d" % len(compressed)]
        self.assertEqual(self.curl("PUT", "/upl/logs/alice/123456", compressed, headers)[1], 200)
        self.assertEqual(read(os.path.join(self.state, "logs", "alice-123456.txt")), bundle)
        rc, status, data, _ = self.curl("GET", "/selftest/download?size=5000")
        self.assertEqual(len(data), 5000)
        self.assertEqual(self.put_block("/upl/test/ctl/99", data)[1], 200)
        self.assertEqual(read(os.path.join(self.state, "selftest", "ctl-99.bin")), data)
        self.assertEqual(self.put_block("/upl/test/ctl/100", data, bad_md5=True)[1], 500)

    def test_portcheck(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.settimeout(support.GUARD_S)
            udp.sendto(b"PORTCHECK", (self.server.udp_host, self.server.udp_port))
            self.assertEqual(udp.recv(512), b"SUCCESS\r\n")
            subprocess.run([sys.executable, support.RUN, "faults", "--state", self.state,
                            '[{"kind": "portcheck", "action": "refuse"}]'], check=True)
            try:
                udp.settimeout(1)
                udp.sendto(b"PORTCHECK", (self.server.udp_host, self.server.udp_port))
                with self.assertRaises(socket.timeout):
                    udp.recv(512)
                udp.settimeout(support.GUARD_S)
                udp.sendto(b"PORTCHECK", (self.server.udp_host, self.server.udp_port))
                self.assertEqual(udp.recv(512), b"SUCCESS\r\n")  # the rule hit only once
            finally:
                os.remove(os.path.join(self.state, "faults.json"))


class Faults(support.ServerCase):
    tls = False

    def set_faults(self, rules):
        self.curl("POST", "/_ref/faults", json.dumps(rules).encode())

    def setUp(self):
        self.set_faults([])
        rc, status, body, _ = self.api("SetupTransfer", {"username": "a", "accesscode": "k",
                                                         "prepxml": ""})
        self.code = formats.xml_tag_value(body.decode(), "transferid")
        self.block = formats.build_upload_item(os.urandom(20000))

    def test_nth_request_gets_a_status(self):
        self.set_faults([{"kind": "upload", "nth": 2, "action": "status", "status": 503,
                          "body": "busy"}])
        statuses = [self.put_block("/upl/%s/%d/0-0" % (self.code, n), self.block)[1:3]
                    for n in range(3)]
        self.assertEqual(statuses, [(200, b"<success/>"), (503, b"busy"), (200, b"<success/>")])
        record = load_json(os.path.join(self.state, "transfers", self.code, "transfer.json"))
        self.assertEqual(sorted(record["blocks"]), ["0", "2"])

    def test_rule_for_one_path_counts_its_own_requests(self):
        folder = os.path.join(self.temp, "two-blocks")
        os.makedirs(folder, exist_ok=True)
        for name in ("a.dcm", "b.dcm"):
            with open(os.path.join(folder, name), "wb") as handle:
                handle.write(os.urandom(3000))
        self.curl("POST", "/_ref/download", json.dumps(
            {"folder": folder, "code": "PATH1", "block_size": 3000}).encode())
        self.set_faults([{"kind": "dl", "path": "/dl/PATH1/1", "nth": 2, "action": "status",
                          "status": 502}])
        order = ["0", "1", "0", "1", "1"]
        statuses = [self.curl("GET", "/dl/PATH1/" + n)[1] for n in order]
        self.assertEqual(statuses, [200, 200, 200, 502, 200])

    def test_md5_exception_on_demand(self):
        self.set_faults([{"kind": "upload", "action": "md5", "times": 2}])
        answers = [self.put_block("/upl/%s/0/0-0" % self.code, self.block, "BZ2")[1]
                   for _ in range(3)]
        self.assertEqual(answers, [500, 500, 200])

    def test_connection_closed_in_the_middle_of_bodies(self):
        self.set_faults([{"kind": "upload", "action": "close"},
                         {"kind": "upload-check", "action": "close"}])
        rc, status, _, _ = self.put_block("/upl/%s/0/0-0" % self.code, self.block)
        self.assertNotEqual(rc, 0)
        self.assertNotIn("0", load_json(os.path.join(
            self.state, "transfers", self.code, "transfer.json"))["blocks"])
        rc, status, body, _ = self.curl("GET", "/upl/%s/0/0-0" % self.code)
        self.assertEqual(rc, 18)  # curl: partial body
        self.assertEqual(status, 200)
        self.set_faults([{"kind": "upload-check", "action": "close", "chunked": True}])
        rc, status, body, head = self.curl("GET", "/upl/%s/0/0-0" % self.code)
        self.assertIn("Transfer-Encoding: chunked", head)
        self.assertNotEqual(rc, 0)

    def test_lost_reply_after_the_block_was_stored(self):
        # The server stores the block, then holds its reply until the rules change: a client that
        # gives up meanwhile has no answer, and a later check finds the block.
        self.set_faults([{"kind": "upload", "action": "stall", "phase": "after",
                          "seconds": support.GUARD_S}])
        path = "/upl/%s/0/0-0" % self.code
        sender = self.curl_in_background(
            "PUT", path, self.block, ["Original-MD5: " + formats.md5_hex(self.block)])
        try:
            self.assertTrue(support.wait_until(lambda: self.curl("GET", path)[2] == b"<success/>"))
            self.assertIsNone(sender.poll())  # stored, and still no reply
        finally:
            sender.kill()
            sender.wait()

    def test_activity_counts_a_request_until_it_is_logged(self):
        def activity():
            return load_json(os.path.join(self.state, "activity.json"))

        def idle():
            # The count drops a moment after the reply has gone out.
            return support.wait_until(lambda: activity()["in_flight"] == 0)

        self.assertTrue(idle())
        received = activity()["received"].get("upload-check", 0)
        # Held until this thread has seen it under way, however busy the machine.
        self.set_faults([{"kind": "upload-check", "action": "stall", "seconds": support.GUARD_S}])
        path = "/upl/%s/0/0-0" % self.code
        seen = []
        waiter = threading.Thread(target=lambda: seen.append(self.curl("GET", path)[1]))
        waiter.start()
        support.wait_until(lambda: activity()["in_flight"] != 0 or not waiter.is_alive())
        self.assertEqual(activity()["in_flight"], 1)
        self.assertEqual(activity()["received"]["upload-check"], received + 1)
        with open(os.path.join(self.state, "requests.log")) as handle:
            self.assertNotIn(path, handle.read())
        self.set_faults([])  # the stall ends: the reply goes out
        waiter.join()
        # The line is there as soon as the client has its answer, before the server is idle.
        with open(os.path.join(self.state, "requests.log")) as handle:
            self.assertIn(path + " ", handle.read())
        self.assertTrue(idle())
        self.assertEqual(len(seen), 1)

    def test_dropped_stalled_and_chunked_replies(self):
        self.set_faults([{"kind": "CheckTransfer", "action": "drop"},
                         {"kind": "upload-check", "action": "stall", "seconds": 3},
                         {"kind": "CompleteTransfer", "action": "chunked", "chunk": 3}])
        rc, status, _, _ = self.api("CheckTransfer", {"transfercode": self.code}, post=False)
        self.assertEqual((rc, status), (52, 0))  # curl: empty reply
        rc, status, _, _ = self.curl("GET", "/upl/%s/0/0-0" % self.code, extra=["--max-time", "1"])
        self.assertEqual(rc, 28)  # curl: time-out
        rc, status, body, head = self.api("CompleteTransfer", {"transfercode": self.code})
        self.assertEqual((rc, status, body), (0, 200, b"<success/>"))
        self.assertIn("Transfer-Encoding: chunked", head)
        with open(os.path.join(self.state, "requests.log")) as handle:
            self.assertIn("CheckTransfer fault=drop", handle.read())


    def test_a_completion_taken_with_its_answer_lost_and_a_repeat_refused(self):
        # The first completion is taken and its answer lost; a second one is refused as already
        # complete; the server holds the transfer complete throughout.
        self.set_faults([{"kind": "CompleteTransfer", "action": "drop", "phase": "after"},
                         {"kind": "CompleteTransfer", "nth": 2, "times": 0, "action": "refuse-repeat"}])
        rc, status, _, _ = self.api("CompleteTransfer", {"transfercode": self.code})
        self.assertEqual((rc, status), (52, 0))  # curl: empty reply
        summary = load_json(os.path.join(self.state, "transfers", self.code, "transfer.json"))
        self.assertEqual(summary["status"], "complete")
        rc, status, body, _ = self.api("CompleteTransfer", {"transfercode": self.code})
        self.assertEqual((rc, status, body), (0, 409, b"<error>Transfer already complete</error>"))


class TarvoPaths(support.ServerCase):
    """The RUFT side: data that tvcp dropped into the tarvo folder, with or without a PUT."""
    tls = False

    def setUp(self):
        rc, status, body, _ = self.api("SetupTransfer", {"username": "a", "accesscode": "k",
                                                         "prepxml": ""})
        self.code = formats.xml_tag_value(body.decode(), "transferid")
        self.tarvo = load_json(os.path.join(self.state, "server.json"))["tarvo_dir"]
        self.block = formats.build_upload_item(b"ruft data " * 100)
        self.sent = formats.compress("BZ2", self.block)
        self.headers = {"Compression-State": "BZ2", "Original-MD5": formats.md5_hex(self.block),
                        "Compression-MD5": formats.md5_hex(self.sent),
                        "Original-Length": str(len(self.block)),
                        "tarvo-content-length": str(len(self.sent))}

    def drop_file(self, name, data):
        with open(os.path.join(self.tarvo, name), "wb") as handle:
            handle.write(data)

    def test_headers_only_put(self):
        headers = dict(self.headers, **{"tarvo-file-name": "T-1-0-5.cmp"})
        put = ["%s: %s" % item for item in headers.items()]
        rc, status, body, _ = self.curl("PUT", "/trv/%s/0/0-0" % self.code, b"", put)
        self.assertEqual(status, 404)  # the data file has not arrived yet
        self.drop_file("T-1-0-5.cmp", self.sent)
        self.assertEqual(self.curl("PUT", "/trv/%s/0/0-0" % self.code, b"", put)[1], 200)
        files = os.path.join(self.state, "transfers", self.code, "files")
        self.assertEqual(read(os.path.join(files, "dicom/b0000-i0000.dcm")), b"ruft data " * 100)

    def test_header_file_runs_the_upload(self):
        headers = dict(self.headers, **{"tarvo-file-name": "T-2-0-6.cmp",
                                        "ZTK-URI": "/trv/%s/1/0-0" % self.code})
        self.drop_file("T-2-0-6.cmp", self.sent)
        self.drop_file("T-2-0-6.hdr", "".join("%s: %s\r\n" % i for i in headers.items()).encode())
        def record():
            return load_json(os.path.join(self.state, "transfers", self.code, "transfer.json"))

        support.wait_until(lambda: "1" in record().get("blocks", {}), every=0.1)
        self.assertEqual(record()["blocks"]["1"]["via"], "tarvo-everything")
        self.assertEqual(sorted(os.listdir(self.tarvo)), [])

    def test_completion_first_runs_the_header_files_that_arrived(self):
        headers = dict(self.headers, **{"tarvo-file-name": "T-3-0-7.cmp",
                                        "ZTK-URI": "/trv/%s/2/0-0" % self.code})
        self.drop_file("T-3-0-7.cmp", self.sent)
        self.drop_file("T-3-0-7.hdr", "".join("%s: %s\r\n" % i for i in headers.items()).encode())
        self.assertEqual(self.api("CompleteTransfer", {"transfercode": self.code})[1], 200)
        record = load_json(os.path.join(self.state, "transfers", self.code, "transfer.json"))
        self.assertEqual(record["blocks"]["2"]["via"], "tarvo-everything")
        self.assertEqual(record["status"], "complete")
        self.assertEqual(record["problems"], [])

    def test_ruft_parameters_in_the_setup_reply(self):
        run = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "run")
        subprocess.run([sys.executable, run, "ruft", "--state", self.state, "--address",
                                "ruft.example.test", "--udp-timeout", "7"], check=True)
        try:
            body = self.api("SetupTransfer", {"username": "a", "accesscode": "k", "prepxml": ""})[2].decode()
            block = formats.xml_tag_value(body, "tarvoparameters")
            self.assertEqual(formats.xml_tag_value(block, "tarvo.enabled"), "true")
            self.assertEqual(formats.xml_tag_value(block, "tarvo.modules"), "*")
            self.assertEqual(formats.xml_tag_value(block, "tarvo.server.address"), "ruft.example.test")
            self.assertEqual(formats.xml_tag_value(block, "tarvo.accessurl"), "pri=" + self.server.url)
            self.assertEqual(formats.xml_tag_value(body, "UdpTest.Timeout"), "7")
        finally:
            subprocess.run([sys.executable, run, "ruft", "--state", self.state, "--off"], check=True)
        body = self.api("SetupTransfer", {"username": "a", "accesscode": "k", "prepxml": ""})[2].decode()
        self.assertNotIn("tarvoparameters", body)

    def test_ruft_download_setup_and_end_reports(self):
        folder = os.path.join(self.temp, "one")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "x.dcm"), "wb") as handle:
            handle.write(b"x" * 100)
        rc, status, body, _ = self.curl("POST", "/_ref/download", json.dumps(
            {"folder": folder, "code": "RUFT1", "localstorage": "/o/"}).encode())
        self.assertEqual(json.loads(body), {"code": "RUFT1"})
        self.assertEqual(self.curl("GET", "/tarvoDownloadSetup/RUFT1/0")[1], 200)
        with open(os.path.join(self.state, "downloads", "RUFT1", "blocks", "0.blk"), "rb") as handle:
            self.assertEqual(read(os.path.join(self.tarvo, "RUFT1.0.dat")), handle.read())
        os.remove(os.path.join(self.tarvo, "RUFT1.0.dat"))
        self.assertEqual(self.curl("GET", "/TarvoDownloadCancelled/RUFT1")[1], 200)
        self.assertEqual(self.api("CancelTransfer", {"transfercode": "RUFT1"})[1], 200)
        record = load_json(os.path.join(self.state, "downloads", "RUFT1", "download.json"))
        self.assertEqual(record["status"], "cancelled")
        self.assertIn({"call": "TarvoDownloadCancelled", "status": "cancelled"}, record["reports"])

    def test_request_line_with_a_full_url(self):
        # Through an http proxy the request line carries the whole URL.
        rc, status, body, _ = self.curl("GET", "/ignored", extra=[
            "--request-target", self.server.url + "/selftest/server"])
        self.assertEqual((status, body), (200, b"OK"))


class Lifecycle(unittest.TestCase):
    def test_sigterm_stops_cleanly(self):
        temp = support.tempfile.mkdtemp(prefix="refserver-life-")
        try:
            server = support.ServerProcess(os.path.join(temp, "state"), tls=False)
            self.assertTrue(server.url.startswith("http://127.0.0.1:"))
            code, out = server.stop()
            self.assertEqual(code, 0)
            self.assertIn("refserver: stopped", out)
        finally:
            shutil.rmtree(temp)

    def test_start_stops_a_server_left_on_the_same_state(self):
        # A fixture whose clean-up never ran leaves its server holding the address and the UDP
        # port; the next start on that state folder ends it first.
        temp = support.tempfile.mkdtemp(prefix="refserver-life-")
        state = os.path.join(temp, "state")
        command = [sys.executable, support.RUN, "start", "--state", state, "--host", "127.0.0.1",
                   "--port", "0", "--udp-port", "0"]
        try:
            subprocess.run(command, check=True, capture_output=True)
            first = load_json(os.path.join(state, "server.json"))["pid"]
            subprocess.run(command, check=True, capture_output=True)
            second = load_json(os.path.join(state, "server.json"))["pid"]
            self.assertNotEqual(first, second)
            self.assertFalse(cli._process_alive(first))
            subprocess.run([sys.executable, support.RUN, "stop", "--state", state], check=True)
        finally:
            shutil.rmtree(temp)


class KeptConnections(unittest.TestCase):
    """--keep-alive (for a proxy in front): a reply leaves the connection open unless the request
    or a fault ends it; without the flag every reply ends its connection."""

    def start(self, extra):
        temp = tempfile.mkdtemp(prefix="refserver-keep-")
        self.addCleanup(shutil.rmtree, temp, True)
        server = support.ServerProcess(os.path.join(temp, "state"), tls=False, extra=extra)
        self.addCleanup(server.stop)
        host, port = server.url.split("//", 1)[1].rsplit(":", 1)
        connection = socket.create_connection((host, int(port)), timeout=support.GUARD_S)
        self.addCleanup(connection.close)
        return connection, connection.makefile("rb")

    @staticmethod
    def exchange(connection, reader, request):
        """Sends one request; the reply's head (text) and body."""
        connection.sendall(request)
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = reader.readline()
            if not line:
                raise AssertionError("the connection ended before a reply: %r" % head)
            head += line
        text = head.decode("latin-1")
        length = int(text.lower().split("content-length:", 1)[1].split("\r\n", 1)[0])
        return text, reader.read(length)

    def test_requests_follow_each_other_on_one_connection(self):
        connection, reader = self.start(["--keep-alive"])
        health = b"GET /_ref/health HTTP/1.1\r\nHost: h\r\n\r\n"
        form = b"transfercode=NONE&errmsg=lost"
        error = (b"POST /Dovrel/API/Transfer/TransferError HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n"
                 b"Content-Type: application/x-www-form-urlencoded\r\n\r\n" % len(form)) + form
        for request, status, body in ((health, "200", b"OK"), (error, "404", b"<error>Unknown transfer</error>"),
                                      (health, "200", b"OK")):
            head, got = self.exchange(connection, reader, request)
            self.assertIn(" %s " % status, head.split("\r\n", 1)[0])
            self.assertNotIn("Connection: close", head)
            self.assertEqual(got, body)
        # A request that asks for the end gets it.
        head, _ = self.exchange(connection, reader,
                                b"GET /_ref/health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        self.assertIn("Connection: close", head)
        self.assertEqual(reader.read(), b"")

    def test_without_the_flag_every_reply_ends_its_connection(self):
        connection, reader = self.start([])
        head, body = self.exchange(connection, reader, b"GET /_ref/health HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertIn("Connection: close", head)
        self.assertEqual(body, b"OK")
        self.assertEqual(reader.read(), b"")


if __name__ == "__main__":
    unittest.main()
