"""Block layouts, the upload checks and the rebuilding of uploaded files, with hand-made blocks."""

import json
import os
import shutil
import tempfile
import unittest
import zlib

import support  # noqa: F401  (puts the package on the path)
from refserver import downloads, formats
from refserver.state import State, UploadRejected


def headers_for(data, state="NONE", sent=None):
    sent = formats.compress(state, data) if sent is None else sent
    headers = {"Compression-State": state, "Original-MD5": formats.md5_hex(data),
               "Original-Length": str(len(data))}
    if state in ("BZ2", "ZLIB"):
        headers["Compression-MD5"] = formats.md5_hex(sent)
    return headers, sent


class UploadBlockLayout(unittest.TestCase):
    def test_items_with_and_without_meta(self):
        meta = '<meta type="sf"><fileName>scan.pdf</fileName><desc>x</desc></meta>'
        block = formats.build_upload_item(b"DICM-one") + formats.build_upload_item(b"pdf!", meta)
        # Hand-check the first header: 16 digits, flag 0, then the MD5 text straight away.
        self.assertEqual(block[:16], b"0000000000000008")
        self.assertEqual(block[16:17], b"\x00")
        self.assertEqual(block[17:49], formats.md5_hex(b"DICM-one").encode())
        items = formats.parse_upload_block(block)
        self.assertEqual([i.data for i in items], [b"DICM-one", b"pdf!"])
        self.assertEqual(items[1].meta, meta)
        self.assertEqual(items[1].file_name, "scan.pdf")
        self.assertTrue(all(i.md5_ok for i in items))

    def test_damaged_blocks_are_refused(self):
        good = formats.build_upload_item(b"abcdef")
        cases = {
            "truncated data": good[:-1],
            "truncated header": good[:10],
            "length not decimal": b"00000000000000x6" + good[16:],
            "meta flag 2": good[:16] + b"\x02" + good[17:],
            "meta longer than block": b"0000000000000006\x019999<meta>",
        }
        for name, block in cases.items():
            with self.subTest(name):
                with self.assertRaises(formats.FormatError):
                    formats.parse_upload_block(block)

    def test_wrong_item_md5_is_noticed(self):
        block = bytearray(formats.build_upload_item(b"payload"))
        block[17] = ord("f") if block[17] != ord("f") else ord("0")
        (item,) = formats.parse_upload_block(bytes(block))
        self.assertFalse(item.md5_ok)

    def test_manual_part_header(self):
        meta = '<meta type="sf"><fileName>movie.avi</fileName></meta>'
        part = formats.build_manual_part(b"x" * 100, meta, 10000000)
        header_meta = meta.replace("</meta>", "<offset>10000000</offset></meta>")
        self.assertEqual(int(part[:16]), 53 + len(header_meta) + 100)
        item = formats.parse_manual_part(part)
        self.assertEqual(item.meta, header_meta)
        self.assertEqual(item.meta_offset, 10000000)
        self.assertEqual(item.data, b"x" * 100)
        # Without a meta text the declared length is not the real header size; the slice is
        # still everything after the 49 header bytes.
        bare = formats.build_manual_part(b"yy", "", 0)
        self.assertEqual(formats.parse_manual_part(bare).data, b"yy")

    def test_file_name_escape_and_safety(self):
        self.assertEqual(formats.unescape_file_name("a%amp;b%lt;c%gt;%quot;&#39;&#E9;.txt"),
                         "a&b<c>\"'\xe9.txt")
        self.assertEqual(formats.safe_relative_path("dir\\sub\\f.dcm"), "dir/sub/f.dcm")
        for bad in ("..\\evil", "/etc/passwd", "C:\\x", "a/../../b", ""):
            with self.subTest(bad):
                self.assertIsNone(formats.safe_relative_path(bad))


class UploadChecks(unittest.TestCase):
    def test_compressed_and_plain_bodies(self):
        data = b"block data " * 1000
        for state in ("NONE", "WEAK", "OTH3", "BZ2", "ZLIB"):
            with self.subTest(state):
                headers, sent = headers_for(data, state)
                self.assertEqual(State.check_and_uncompress(headers, sent), data)

    def test_mismatches_answer_md5_exception(self):
        data = b"0123456789" * 50
        headers, sent = headers_for(data, "ZLIB")
        cases = {
            "compressed body changed": (dict(headers), sent[:-1] + bytes([sent[-1] ^ 1])),
            "original MD5 wrong": (dict(headers, **{"Original-MD5": "0" * 32}), sent),
            "original length wrong": (dict(headers, **{"Original-Length": "1"}), sent),
            "not a zlib stream": (dict(headers, **{"Compression-MD5": formats.md5_hex(b"junk")}),
                                  b"junk"),
            "bzip2 body declared": (dict(headers, **{"Compression-State": "BZ2"}), sent),
        }
        for name, (case_headers, body) in cases.items():
            with self.subTest(name):
                with self.assertRaises(UploadRejected) as caught:
                    State.check_and_uncompress(case_headers, body)
                self.assertEqual(caught.exception.status, 500)
                self.assertIn("MD5 Exception", caught.exception.body)


class Rebuilding(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="refserver-layout-")
        self.state = State(os.path.join(self.temp, "state"))
        self.record = self.state.new_transfer("u", "<study/>")
        self.code = self.record["code"]
        self.files = os.path.join(self.state.transfer_dir(self.code), "files")

    def tearDown(self):
        shutil.rmtree(self.temp)

    def receive(self, number, part, count, data, manual=False, state="NONE"):
        headers, sent = headers_for(data, state)
        return self.state.receive_upload(self.code, number, part, count, manual, headers, sent)

    def read(self, relative):
        with open(os.path.join(self.files, relative), "rb") as handle:
            return handle.read()

    def test_block_items_become_files(self):
        block = (formats.build_upload_item(b"first dicom")
                 + formats.build_upload_item(b"second dicom")
                 + formats.build_upload_item(
                     b"%PDF", '<meta type="sf"><fileName>docs\\r%amp;d.pdf</fileName></meta>'))
        record = self.receive(0, 0, 0, block, state="BZ2")
        self.assertEqual(self.read("dicom/b0000-i0000.dcm"), b"first dicom")
        self.assertEqual(self.read("dicom/b0000-i0001.dcm"), b"second dicom")
        self.assertEqual(self.read("manual/docs/r&d.pdf"), b"%PDF")
        self.assertEqual(record["blocks"]["0"]["items"], 3)
        self.assertIn('<block number="0" part="" status="COMPLETE"', self.state.blocks_xml(record))

    def test_raw_parts_are_joined_when_all_arrived(self):
        whole = os.urandom(25000)
        pieces = [whole[:10000], whole[10000:20000], whole[20000:]]
        for index in (2, 0):
            self.receive(4, index, 3, pieces[index], state="ZLIB")
        self.assertFalse(os.path.exists(os.path.join(self.files, "dicom/b0004-split.dcm")))
        record = self.receive(4, 1, 3, pieces[1])
        self.assertEqual(self.read("dicom/b0004-split.dcm"), whole)
        entry = self.manifest()["dicom/b0004-split.dcm"]
        self.assertIs(entry["md5_ok"], True)
        self.assertEqual(entry["expected_md5"], formats.md5_hex(whole))
        self.assertEqual(sorted(record["blocks"]), ["4/0", "4/1", "4/2"])
        self.assertIn('number="4" part="1"', self.state.blocks_xml(record))

    def manifest(self):
        with open(os.path.join(self.state.transfer_dir(self.code), "manifest.json")) as handle:
            return json.load(handle)

    def test_a_split_file_whose_parts_went_unchecked_is_not_reported_good(self):
        whole = os.urandom(3000)
        pieces = [whole[:1000], whole[1000:2000], whole[2000:]]
        for index in (0, 1):
            self.receive(6, index, 3, pieces[index])
        # The last part comes without the MD5 it should carry.
        headers, sent = headers_for(pieces[2])
        del headers["Original-MD5"]
        self.state.receive_upload(self.code, 6, 2, 3, False, headers, sent)
        self.assertEqual(self.read("dicom/b0006-split.dcm"), whole)
        self.assertIs(self.manifest()["dicom/b0006-split.dcm"]["md5_ok"], False)

    def test_manual_parts_land_at_their_offsets(self):
        whole = os.urandom(2500)
        meta = '<meta type="sf"><fileName>clip.avi</fileName></meta>'
        for index, offset in ((1, 1000), (2, 2000), (0, 0)):
            part = formats.build_manual_part(whole[offset:offset + 1000], meta, offset)
            self.receive(7, index, 3, part, manual=True)
        self.assertEqual(self.read("manual/clip.avi"), whole)
        with open(os.path.join(self.state.transfer_dir(self.code), "manifest.json")) as handle:
            manifest = json.load(handle)
        self.assertEqual(manifest["manual/clip.avi"]["md5"], formats.md5_hex(whole))
        self.assertIs(manifest["manual/clip.avi"]["md5_ok"], True)

    def test_block_sent_again_replaces_its_files(self):
        self.receive(0, 0, 0, b"".join(formats.build_upload_item(d) for d in (b"a", b"b", b"c")))
        self.receive(0, 0, 0, formats.build_upload_item(b"z"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.files, "dicom"))), ["b0000-i0000.dcm"])
        self.assertEqual(self.read("dicom/b0000-i0000.dcm"), b"z")

    def test_completion_notes_missing_parts_and_expected_counts(self):
        record = self.state.new_transfer("u", '\t<study>\n\t\t<series ImageCount="3"/>\n'
                                              '\t\t<series ImageCount="2"/>\n\t</study>\n'
                                              '\t<study><File FileName="a" FileDesc="" FileSizeBytes="1" />'
                                              '<File FileName="b" FileDesc="" FileSizeBytes="1" />\t</study>\n')
        self.assertEqual((record["expected_dicom_files"], record["expected_manual_files"]), (5, 2))
        self.code = record["code"]
        self.receive(5, 0, 3, b"p0")
        self.receive(5, 2, 3, b"p2")
        done = self.state.set_transfer_status(self.code, "complete")
        self.assertEqual(done["problems"], ["completed with parts missing: {'5': [1]}"])

    def test_unsafe_names_stay_inside_the_transfer(self):
        block = formats.build_upload_item(b"x", '<meta><fileName>..\\..\\escape.txt</fileName></meta>')
        record = self.receive(0, 0, 0, block)
        self.assertTrue(any("refused file name" in p for p in record["problems"]))
        self.assertFalse(os.path.exists(os.path.join(self.temp, "escape.txt")))
        self.assertEqual(self.read("manual/_unnamed/b0000-i0000"), b"x")

    def test_damaged_block_is_rejected_and_recorded(self):
        with self.assertRaises(UploadRejected) as caught:
            self.receive(1, 0, 0, b"0000000000000009\x00" + b"0" * 32 + b"short")
        self.assertIn("Block layout error", caught.exception.body)
        self.assertTrue(self.state.load_transfer(self.code)["problems"])

    def test_unknown_transfer(self):
        headers, sent = headers_for(b"x")
        with self.assertRaises(UploadRejected) as caught:
            self.state.receive_upload("NOPE", 0, 0, 0, False, headers, sent)
        self.assertEqual(caught.exception.status, 404)


class DownloadLayouts(unittest.TestCase):
    def test_standard_block_round_trip_and_end_marker(self):
        block = formats.build_standard_block([(b"abc", ""), (b"defg", formats.download_meta("s\\x.dcm"))])
        self.assertTrue(block.endswith(b"0" * 16 + formats.DOWNLOAD_END_MARKER))
        # First item: size, MD5, flag 0, data.
        self.assertEqual(block[:16], b"0000000000000003")
        self.assertEqual(block[16:48], formats.md5_hex(b"abc").encode())
        self.assertEqual(block[48:52], b"\x00abc")
        self.assertEqual(formats.parse_standard_block(block),
                         [(b"abc", ""), (b"defg", "<meta><fileName>s\\x.dcm</fileName></meta>")])

    def test_study_layout(self):
        block = formats.build_study_block([("a\\b.dcm", b"12345"), ("c.dcm", b"")])
        self.assertEqual(block[:19], b"0000000000000005007")
        self.assertTrue(block.endswith(formats.STUDY_END_MARKER))
        self.assertEqual(formats.parse_study_block(block), [("a\\b.dcm", b"12345"), ("c.dcm", b"")])

    def test_modification_list(self):
        self.assertEqual(formats.modifications_xml([]), "<modifications>\n</modifications>\n")
        text = formats.modifications_xml([("1048592", "DOE^JOHN")])
        self.assertGreater(text.find("<modification>"), 0)
        self.assertIn("<tag>1048592</tag><value>DOE^JOHN</value>", text)

    def test_downloads_from_folder(self):
        temp = tempfile.mkdtemp(prefix="refserver-dl-")
        try:
            source = os.path.join(temp, "src")
            os.makedirs(os.path.join(source, "series1"))
            os.makedirs(os.path.join(source, "series2"))
            big = os.urandom(2500)
            for name, data in (("series1/a.dcm", b"A" * 600), ("series1/b.dcm", b"B" * 600),
                               ("series2/big.dcm", big)):
                with open(os.path.join(source, name), "wb") as handle:
                    handle.write(data)
            state = State(os.path.join(temp, "state"))
            files = downloads.collect_folder(source)
            record = downloads.create_download(state, files, code="S1", block_size=1000,
                                               localstorage="/out/", dlloc="{localstorage}{folder}")
            rebuilt = {}
            for block in record["blocks"]:
                with open(os.path.join(state.download_dir("S1"), block["file"]), "rb") as handle:
                    data = handle.read()
                self.assertEqual(len(data), block["size"])
                for payload, meta in formats.parse_standard_block(data):
                    name = formats.xml_value_nocase(meta, "fileName")[0].replace("\\", "/")
                    offset = formats.xml_value_nocase(meta, "offset")[0]
                    rebuilt.setdefault(name, bytearray())
                    self.assertEqual(len(rebuilt[name]), int(offset or 0))
                    rebuilt[name] += payload
            self.assertEqual(bytes(rebuilt["series2/big.dcm"]), big)
            self.assertEqual(bytes(rebuilt["series1/a.dcm"]), b"A" * 600)
            self.assertEqual([b["dlloc"] for b in record["blocks"]][:2], ["/out/series1", "/out/series1"])
            reply = downloads.download_reply(record, "https://h")
            self.assertIn("<transferid>S1</transferid>", reply)
            self.assertIn("<accessurl>pri=https://h</accessurl>", reply)
            self.assertEqual(reply.count("<block "), len(record["blocks"]))

            compressed = downloads.create_download(state, files, code="blk-2", layout="df",
                                                   public_url="https://h")
            (first, *_) = compressed["blocks"]
            self.assertTrue(first["name"].endswith(".df"))
            self.assertEqual(first["keepFile"], "true")
            self.assertIn("resource=" + first["name"], first["url"])
            with open(os.path.join(state.download_dir("blk-2"), first["file"]), "rb") as handle:
                data = handle.read()
            self.assertEqual(formats.parse_study_block(zlib.decompress(data)),
                             [("series1\\a.dcm", b"A" * 600), ("series1\\b.dcm", b"B" * 600)])
        finally:
            shutil.rmtree(temp)


class DownloadRecords(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="refserver-record-")
        source = os.path.join(self.temp, "src")
        os.makedirs(source)
        with open(os.path.join(source, "a.dcm"), "wb") as handle:
            handle.write(b"A" * 100)
        self.state = State(os.path.join(self.temp, "state"))
        downloads.create_download(self.state, downloads.collect_folder(source), code="R1")
        self.path = os.path.join(self.state.download_dir("R1"), "download.json")

    def tearDown(self):
        shutil.rmtree(self.temp)

    def on_disk(self):
        with open(self.path) as handle:
            return json.load(handle)

    def test_every_report_is_on_disk_when_the_update_returns(self):
        for number in range(3):
            self.state.update_download("R1", lambda r, n=number: r["reports"].append({"n": n}))
            self.assertEqual(self.on_disk()["reports"], [{"n": n} for n in range(number + 1)])
        self.assertEqual(self.state.load_download("R1")["reports"], self.on_disk()["reports"])

    def test_a_record_another_program_wrote_is_read_again(self):
        self.state.update_download("R1", lambda r: r["reports"].append({"call": "first"}))
        # Another program (the command line) replaces the file as write_json does.
        record = self.on_disk()
        record["status"] = "cancelled"
        record["reports"].append({"call": "other"})
        with open(self.path + ".new", "w") as handle:
            json.dump(record, handle)
        os.replace(self.path + ".new", self.path)
        self.assertEqual(self.state.load_download("R1")["status"], "cancelled")
        self.state.update_download("R1", lambda r: r["reports"].append({"call": "last"}))
        self.assertEqual([r["call"] for r in self.on_disk()["reports"]], ["first", "other", "last"])

    def test_a_failed_change_leaves_the_record_as_the_file_has_it(self):
        def broken(record):
            record["reports"].append({"call": "half"})
            raise KeyError("no such field")

        with self.assertRaises(KeyError):
            self.state.update_download("R1", broken)
        self.assertEqual(self.state.load_download("R1")["reports"], [])
        self.assertIsNone(self.state.load_download("NONE"))


if __name__ == "__main__":
    unittest.main()
