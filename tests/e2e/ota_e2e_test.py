#!/usr/bin/env python3
"""End-to-end firmware updates: the real `tavlo` downloads images from the simulated cloud
(HTTPS, test CA) and transfers them to simulated peripherals of both transfer versions, which
check what they received byte for byte; progress and errors reach the simulated service.

Environment and conventions as in hub_e2e_test.py (one ctest entry per class).
"""

import hashlib
import os
import sys
import unittest

SOURCE_DIR = os.environ.get("TAVLO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "sim"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hub_e2e_test import HubCase  # noqa: E402
from sim_harness import smart_peripheral  # noqa: E402

# Short answer time-outs and progress periods keep the failure cases quick.
SETTINGS = [{"name": "ConfigName::OTA_PERIPHERAL_ACK_TIMEOUT_SECONDS", "value": "1"},
            {"name": "ConfigName::OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS", "value": "1"}]


def ota_peripheral(index, version, **ota):
    entry = smart_peripheral(index)
    entry["device_id"] = "0a0b0c0d0e0f21%02x" % index  # ids of their own: the working files share /tmp
    entry["ota"] = dict(ota, version=version)
    return entry


class OtaCase(HubCase):
    def setUp(self):
        self.logged_in()
        self.cloud.stream("command", command="CommandName::SET_CONFIG_VALUES", args=SETTINGS)
        self.wait(lambda: "name=ConfigName::OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS, value=1" in self.hub.log_text(),
                  "the short OTA settings")

    def image(self, name, size, seed):
        answer = self.cloud.control("firmware", {"name": name, "size": size, "seed": seed})
        return self.cloud.url + answer["path"], answer["sha256"]

    def ota_state(self, address):
        return self.ble.peripheral(address)["ota"]

    def progress(self, address):
        return self.events("device:ota_progress", self.ids[address])

    def ota_errors(self, address):
        return [e for e in self.events("device:error", self.ids[address]) if e.get("event") == "device:ota"]

    def received(self, address, sha256, size):
        return self.wait(lambda: (lambda s: s["received"] == size and s["sha256"] == sha256 and s)(self.ota_state(address)),
                         "the whole image at %s" % address)

    def ended(self, address, offset, total):
        return self.wait(lambda: [p for p in self.progress(address)
                                  if p["state"] == 2 and p["offset"] == offset and p["total"] == total],
                         "the end of the transfer to %s" % address)

    def working_file(self, address):
        return "/tmp/ota.update." + self.ids[address]


class OtaTransferTest(OtaCase):
    """Both transfer versions, a disconnection with resume, the stop request and a silent device."""

    PERIPHERALS = [ota_peripheral(1, 1), ota_peripheral(2, 2, packet_size=100, delay=0.01, disconnect_at=1200),
                   ota_peripheral(3, 1, stop_at=64), ota_peripheral(4, 1, silent_from=32)]
    LISTED = ("D1", "D2", "D3", "D4")

    def test_version1_image_arrives_byte_for_byte(self):
        url, sha = self.image("v1.bin", 3000, 1)
        self.served("D1")
        self.cloud.stream("public", event="device:ota",
                          data={"id": self.ids["D1"], "packageInfos": [{"downloadUrl": url, "packageTypeId": 1}]})
        state = self.received("D1", sha, 3000)
        self.assertEqual((state["starts"], state["gaps"]), (1, 0))
        self.ended("D1", 3000, 3000)
        progress = self.progress("D1")
        self.assertEqual(set(progress[0]), {"state", "id", "offset", "total"})
        self.assertEqual((progress[0]["state"], progress[0]["offset"]), (0, 0))
        self.assertFalse(self.ota_errors("D1"))
        self.wait(lambda: not os.path.exists(self.working_file("D1")), "the working file removed")

    def test_version2_resumes_at_the_devices_offset_after_a_disconnection(self):
        url, sha = self.image("v2.bin", 5000, 2)
        self.served("D2")
        self.cloud.stream("command", command="CommandName::OTA", args={"id": self.ids["D2"], "url": url})
        state = self.received("D2", sha, 5000)
        self.assertEqual(state["disconnects"], 1)
        self.assertGreaterEqual(state["resumes"], 1)
        self.assertEqual(state["gaps"], 0)
        self.ended("D2", 5000, 5000)
        self.assertIn("resuming sending of data at offset=1200", self.hub.log_text())
        self.assertTrue([p for p in self.progress("D2") if p["state"] == 0 and p["offset"] == 1200])
        self.assertFalse(self.ota_errors("D2"))

    def test_the_device_can_stop_the_transfer(self):
        url, _ = self.image("stop.bin", 500, 3)
        self.served("D3")
        self.cloud.stream("command", command="CommandName::OTA", args={"id": self.ids["D3"], "url": url})
        self.wait(lambda: [p for p in self.progress("D3") if p["state"] == 2], "the end of the transfer to D3")
        self.assertEqual(self.ota_state("D3")["received"], 64)
        self.assertFalse(self.ota_errors("D3"))

    def test_three_unanswered_packets_time_out(self):
        url, _ = self.image("silent.bin", 500, 4)
        self.served("D4")
        self.cloud.stream("command", command="CommandName::OTA", args={"id": self.ids["D4"], "url": url})
        errors = self.wait(lambda: self.ota_errors("D4"), "the time-out reported")
        self.assertEqual(errors[0]["status"], "Status::TIMED_OUT")
        self.assertEqual(self.ota_state("D4")["unanswered"], 4)
        self.wait(lambda: not os.path.exists(self.working_file("D4")), "the working file removed")


class OtaDownloadTest(OtaCase):
    """Downloads that fail are reported as device errors."""

    PERIPHERALS = [ota_peripheral(5, 1)]
    LISTED = ("D5",)

    def test_missing_image_and_plain_http_are_reported(self):
        self.served("D5")
        self.cloud.stream("command", command="CommandName::OTA",
                          args={"id": self.ids["D5"], "url": self.cloud.url + "/firmware/none.bin"})
        errors = self.wait(lambda: self.ota_errors("D5"), "the failed download reported")
        self.assertEqual(errors[0]["status"], "Status::OTA_DOWNLOAD_FAILED")
        plain = "http://" + self.cloud.url[len("https://"):] + "/firmware/none.bin"
        self.cloud.stream("command", command="CommandName::OTA", args={"id": self.ids["D5"], "url": plain})
        errors = self.wait(lambda: [e for e in self.events("device:error", self.ids["D5"])
                                    if e.get("event") == "device:command"], "the refused url reported")
        self.assertEqual(errors[0]["status"], "Status::OTA_DOWNLOAD_FAILED")
        self.assertEqual(self.ota_state("D5")["starts"], 0)


if __name__ == "__main__":
    unittest.main()
