"""Connecting this computer from the page: the runner starts and holds its channel."""

import json
import os
import unittest

from harness import DevService, Display, Shell, wait_until


class RunnerTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)

    def test_enrolling_from_the_page_connects_and_persists_the_token(self):
        token = self.service.post_json("/__runner/token", {})["token"]
        shell = Shell(self.display, env={"TOVISK_WEB_URL": self.service.url,
                                         "TOVISK_API_URL": self.service.url + "/_api"})
        self.addCleanup(shell.stop)
        self.service.wait_report("loaded")

        ack = self.service.act({"id": "enroll", "enroll": token})
        self.assertEqual(ack.get("enrolled"), True, ack)
        self.assertEqual(ack.get("busy"), False)
        opened = self.service.get_json("/__runner/wait?kind=open&timeout_ms=15000", 20)
        self.assertEqual(opened["kind"], "open")
        token_file = os.path.join(shell.home, ".local/share/com.tovisk.app/runner-token")
        with open(token_file) as f:
            self.assertEqual(f.read().strip(), token)
        self.assertEqual(os.stat(token_file).st_mode & 0o777, 0o600)
        self.assertNotIn(token, shell.log())  # the token is never logged

        # The channel answers the service's operations.
        self.service.post_json("/__runner/send", {"message": {"op": "engine_status",
                                                              "requestId": "r1"}})
        reply = wait_until(lambda: [e for e in self.service.get_json("/__runner/events")
                                    if e["kind"] == "message" and "r1" in e.get("text", "")],
                           10, what="reply")
        self.assertEqual(json.loads(reply[0]["text"]),
                         {"ok": True, "payload": {"installed": False, "version": None},
                          "requestId": "r1", "type": "result"})


if __name__ == "__main__":
    unittest.main()
