#!/usr/bin/env python3
"""The failure digest against CTest logs of the shapes our tests leave."""

import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import failure_digest  # noqa: E402


def block(number, name, output, status):
    return [
        f"{number}/9 Testing: {name}",
        f"{number}/9 Test: {name}",
        'Command: "/x/hm_test_subreaper" "/x/tests"',
        "Directory: /x",
        f'"{name}" start time: Dec 30 06:24 UTC',
        "Output:",
        "----------------------------------------------------------",
        *output,
        "<end of output>",
        "Test time =   1.00 sec",
        "----------------------------------------------------------",
        status,
        f'"{name}" end time: Dec 30 06:24 UTC',
        "",
    ]


GTEST = [
    "[ RUN      ] Popups.Read",
    "INFO a log line",
    "tui/tests/service/popups_test.cpp:280: Failure",
    "Expected equality of these values:",
    "  requests(before)",
    "",
    "[  FAILED  ] Popups.Read (3207 ms)",
    "[ RUN      ] Popups.Next",
]
SANITIZER = ["noise"] * 50 + [
    "==19983==ERROR: LeakSanitizer: detected memory leaks",
    "",
    "Direct leak of 102 byte(s) in 1 object(s) allocated from:",
] + ["    #%d frame" % i for i in range(30)] + ["SUMMARY: AddressSanitizer: 678 byte(s) leaked in 3 allocation(s)."]
NODE = ["# Subtest: install", "not ok 1 - install", "  AssertionError [ERR_ASSERTION]: the row", "  + 'a'"]
JOURNEY = ["line %d" % i for i in range(40)] + ["first run (installs): the window manager did not start"]


class Digest(unittest.TestCase):
    def test_each_shape_of_failure_shows_what_says_why(self):
        cases = [
            ("gtest", GTEST, ["popups_test.cpp:280: Failure", "  requests(before)", "[  FAILED  ] Popups.Read"], ["INFO"]),
            ("sanitizer", SANITIZER, ["LeakSanitizer: detected", "Direct leak of 102", "SUMMARY: AddressSanitizer"],
             ["noise", "#29 frame"]),
            ("node", NODE, ["not ok 1 - install", "AssertionError [ERR_ASSERTION]: the row"], ["# Subtest"]),
            ("journey", JOURNEY, ["window manager did not start", "line 26"], ["line 24"]),
        ]
        for name, output, shown, left_out in cases:
            with self.subTest(name):
                text = "\n".join(failure_digest.digest(block(1, name, output, "Test Failed.")))
                self.assertTrue(text.startswith(f"--- {name}\n"), text)
                for needle in shown:
                    self.assertIn(needle, text)
                for needle in left_out:
                    self.assertNotIn(needle, text)

    def test_passed_tests_say_nothing_and_the_digest_is_bounded(self):
        log = block(1, "quiet", GTEST, "Test Passed.")
        self.assertEqual(failure_digest.digest(log), [])
        many = ["x.cpp:%d: Failure" % i for i in range(100)] + ["a" * 1000 + ": Failure"]
        log = []
        for number in range(20):
            log += block(number, f"t{number}", many, "Test Failed.")
        out = failure_digest.digest(log)
        self.assertEqual(len(out), failure_digest.IN_ALL + 1)
        self.assertIn("more lines in the log", out[-1])
        self.assertIn(f"    ({101 - failure_digest.PER_TEST} more lines in the log)", out)
        self.assertLessEqual(max(len(line) for line in out), failure_digest.WIDTH + 1)


if __name__ == "__main__":
    unittest.main()
