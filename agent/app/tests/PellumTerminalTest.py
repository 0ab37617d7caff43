#!/usr/bin/env python3
"""The terminal runner the end-to-end tests drive Pellum with: a long run of progress lines before a
question is searched through its tail alone, and the question is still found and answered."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pellum_terminal  # noqa: E402

# A program that redraws its progress line many times (some MB in all), then asks as Pellum's
# message box does and prints the answer it read.
CHILD = r"""
import sys
for i in range(60000):
    sys.stderr.write("\r\x1b[K[Send Images] %d images found  Doe^Jane (CT) on 01 19, 2004" % i)
sys.stderr.write("\n== Send ==\n3 studies to send\n[Yes/No/Cancel] (default Yes): ")
sys.stderr.flush()
answer = sys.stdin.readline().strip()
sys.stderr.write("\nanswered <%s>\nFINISHED! \n" % answer)
sys.stderr.flush()
sys.stdin.readline()
"""


class SearchedLengths:
    """A pattern that notes the length of each text it is asked to search."""

    def __init__(self, pattern):
        self.pattern = pattern
        self.longest = 0

    def search(self, text):
        self.longest = max(self.longest, len(text))
        return self.pattern.search(text)


class PellumTerminalTest(unittest.TestCase):
    def test_long_progress_is_searched_through_its_tail(self):
        originals = pellum_terminal.FOLDER_PROMPT, pellum_terminal.MESSAGE_BOX
        folder, box = SearchedLengths(originals[0]), SearchedLengths(originals[1])
        pellum_terminal.FOLDER_PROMPT, pellum_terminal.MESSAGE_BOX = folder, box
        try:
            result = pellum_terminal.run([sys.executable, "-c", CHILD], ["n"], timeout=600)
        finally:
            pellum_terminal.FOLDER_PROMPT, pellum_terminal.MESSAGE_BOX = originals
        self.assertFalse(result.timed_out)
        self.assertGreater(len(result.transcript), 3 * 1024 * 1024)
        self.assertEqual(len(result.questions), 1)
        self.assertEqual(result.questions[0].caption, "Send")
        self.assertEqual(result.questions[0].text, "3 studies to send")
        self.assertIn(b"answered <n>", result.transcript)
        self.assertTrue(result.closed_by_ctrl_c)
        # Each search covers at most the kept tail and what one read added to it.
        for searched in (folder, box):
            self.assertLessEqual(searched.longest, pellum_terminal.SEARCHED_TAIL + 65536)


if __name__ == "__main__":
    unittest.main(verbosity=2)
