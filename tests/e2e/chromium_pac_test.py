#!/usr/bin/env python3
"""Headless Chromium with its proxy settings taken from the PAC URL that the real vantu-client
announces in "desktop-pac" mode: a page whose name only the test server knows loads through
the tunnel, and a page on a direct-list host loads around it. What the browser showed is read
from its DOM dump."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import desktop_mode_test as dm

CHROMIUM = "/usr/bin/chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]


@unittest.skipUnless(os.path.exists(CHROMIUM), "Chromium is not installed (scripts/setup.sh)")
class ChromiumThroughPAC(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folder = cls.tmp.name
        keygen = subprocess.run([dm.ARGS.keygen], capture_output=True, check=True)
        cls.key = keygen.stdout.decode().split()[0]
        cls.tunnel_page = dm.Origin("through the tunnel")
        cls.direct_page = dm.Origin("around the tunnel")

    @classmethod
    def tearDownClass(cls):
        cls.tunnel_page.stop()
        cls.direct_page.stop()
        cls.tmp.cleanup()

    def dump_dom(self, pac_url, url, extra=()):
        profile = tempfile.mkdtemp(dir=self.folder)
        argv = [CHROMIUM] + FLAGS + ["--user-data-dir=" + profile, "--proxy-pac-url=" + pac_url]
        argv += list(extra) + ["--dump-dom", url]
        r = subprocess.run(argv, capture_output=True, timeout=60)
        shutil.rmtree(profile, ignore_errors=True)
        return r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def test_pages_load_through_and_around_the_tunnel(self):
        server = dm.TestServer(self.key, self.folder,
                               ["-map", "tunnel.test=127.0.0.1:%d" % self.tunnel_page.port])
        self.addCleanup(server.stop)
        client = dm.Desktop("desktop-pac", self.key, self.folder, server=server.address)
        self.addCleanup(client.stop)
        pac_url = client.reply()["pacURL"]

        # A name that nothing but the test server resolves: only the tunnel can load it.
        dom, err = self.dump_dom(pac_url, "http://tunnel.test/")
        self.assertIn('<p id="marker">through the tunnel</p>', dom, err)
        self.assertIn('"target":"tunnel.test:80"', server.text())

        # A subdomain of a direct domain goes around the proxy: the browser resolves it itself
        # (here by a rule of its own) and connects to the page directly.
        direct = "http://www.shop.ru:%d/" % self.direct_page.port
        dom, err = self.dump_dom(pac_url, direct, ["--host-resolver-rules=MAP www.shop.ru 127.0.0.1"])
        self.assertIn('<p id="marker">around the tunnel</p>', dom, err)
        self.assertIn("www.shop.ru:%d" % self.direct_page.port, self.direct_page.requests)
        self.assertNotIn("shop.ru", server.text())

        client.close_input()
        self.assertEqual(client.wait(), 0, client.text())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--keygen", required=True)
    dm.ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
