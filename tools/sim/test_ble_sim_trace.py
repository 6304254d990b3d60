#!/usr/bin/env python3
"""The BLE daemon simulator's trace lines: addresses for connection ids, noise left out."""

import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ble_sim_trace  # noqa: E402


class TracerTest(unittest.TestCase):
    def test_lines_shown_and_left_out(self):
        out = io.StringIO()
        connections = {1: "D1"}
        tracer = ble_sim_trace.Tracer(connections, out)
        for line in ["con D1", "kat 0001", "nen 0001 fe01 0001", "wri 0001 fe01 0400ea000100aabbccddeeff",
                     "wri 0001 fe04 0400ea00fdff", "dis 0001"]:
            tracer.from_hub(line)
        for line in ["adv D1 0102 -60", "adv D1 0103 -60", "con D1 0 0001", "kat 0001 0 fe01 14",
                     "wri 0001 fe01 0", "not 0001 fe03 0400ea000100"]:
            tracer.to_hub(line)
        connections.clear()  # the daemon forgets the connection before it answers the disconnect
        tracer.to_hub("dis 0001 0 16")  # the answer to the hub's own request
        connections[2] = "D1"
        tracer.to_hub("dis 0002 0 13")  # the peripheral went away
        tracer.hub_gone()
        tracer.to_hub("adv D1 0104 -60")  # a new hub connection sees the first advert again
        self.assertEqual(out.getvalue().splitlines(), [
            "ble   <- con D1",
            "ble   <- wri D1 fe01 0400ea000100aabb..",
            "ble   <- dis D1",
            "ble   -> adv D1 (advertising)",
            "ble   -> con D1 connected",
            "ble   -> not D1 fe03 0400ea000100",
            "ble   -> dis D1",
            "ble   -> adv D1 (advertising)",
        ])


if __name__ == "__main__":
    unittest.main()
