#!/usr/bin/env python3
"""cmake --install --strip into a temporary prefix, as the README says: the program runs from its bin
link, the launcher entry passes desktop-file-validate and names what was installed, the AppStream
description beside it passes appstreamcli validate and names the same entry, the icon is in the
hicolor theme as an SVG and as PNGs of the sizes their folders say, nothing installed keeps its
debugging symbols, and the install manifest the README's uninstall line reads lists every file.
Usage: install_test.py <build-dir>"""
import configparser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.abspath("build")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestrune-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix, "--strip"], capture_output=True,
                              text=True)
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def entry(self):
        path = os.path.join(self.prefix, "share", "applications", "kestrune.desktop")
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(path, encoding="utf-8")
        return path, parser["Desktop Entry"]

    def test_the_launcher_entry_is_valid_and_names_the_window_and_the_icon(self):
        path, entry = self.entry()
        validate = shutil.which("desktop-file-validate")
        self.assertIsNotNone(validate, "desktop-file-validate (desktop-file-utils) is not installed")
        done = subprocess.run([validate, path], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout + done.stderr, "", "no warnings or hints either")
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Kestrune")
        self.assertTrue(entry["Comment"])
        self.assertTrue(entry["Categories"])
        # The window's class, so the launcher's icon and the running window are one.
        self.assertEqual(entry["StartupWMClass"], "Kestrune")
        # Started bare: the program refuses arguments, and a second start hands over to the first.
        self.assertEqual(entry["Exec"], "kestrune")
        self.assertTrue(os.path.exists(os.path.join(self.prefix, "bin", entry["Exec"])))
        self.assertEqual(entry["Icon"], "kestrune")

    def test_the_appstream_description_is_valid_and_launches_the_entry(self):
        metainfo = os.path.join(self.prefix, "share", "metainfo", "com.kestrune.desktop.metainfo.xml")
        self.assertTrue(os.path.isfile(metainfo), metainfo)
        validate = shutil.which("appstreamcli")
        self.assertIsNotNone(validate, "appstreamcli (appstream) is not installed")
        # No network: the validator would otherwise try to reach the addresses it finds.
        done = subprocess.run([validate, "validate", "--no-net", "--pedantic", metainfo], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        component = ET.parse(metainfo).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), "com.kestrune.desktop")
        launchable = component.find("launchable")
        self.assertEqual(launchable.get("type"), "desktop-id")
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "applications", launchable.text)))
        self.assertEqual(component.findtext("provides/binary"), "kestrune")

    def test_the_install_is_stripped_and_its_manifest_lists_every_file(self):
        with open(os.path.join(BUILD, "install_manifest.txt"), encoding="utf-8") as f:
            listed = {line.strip() for line in f if line.strip()}
        installed = set()
        for folder, _, files in os.walk(self.prefix):
            installed.update(os.path.join(folder, name) for name in files)
        # The uninstall line (xargs rm < build/install_manifest.txt) leaves nothing behind.
        self.assertEqual(installed - listed, set())
        for path in listed:
            self.assertTrue(path.startswith(self.prefix + os.sep), path)
        program = os.path.realpath(os.path.join(self.prefix, "bin", "kestrune"))
        for binary in [program] + [os.path.join(os.path.dirname(program), n) for n in os.listdir(os.path.dirname(program))]:
            if binary.endswith(".so") or binary == program:
                sections = subprocess.run(["readelf", "-S", "-W", binary], capture_output=True, text=True).stdout
                self.assertNotIn(".debug_info", sections, binary)
                self.assertNotIn(".symtab", sections, binary)

    def test_the_icon_is_in_the_hicolor_theme(self):
        icons = os.path.join(self.prefix, "share", "icons", "hicolor")
        svg = os.path.join(icons, "scalable", "apps", "kestrune.svg")
        with open(svg, encoding="utf-8") as f:
            self.assertIn("<svg", f.read())
        sizes = []
        for folder in os.listdir(icons):
            png = os.path.join(icons, folder, "apps", "kestrune.png")
            if folder == "scalable":
                continue
            self.assertTrue(os.path.isfile(png), png)
            w, h = folder.split("x")
            self.assertEqual(png_size(png), (int(w), int(h)), png)
            sizes.append(int(w))
        for size in (16, 24, 32, 48, 64, 128, 256):
            self.assertIn(size, sizes)

    def test_the_installed_program_runs_from_its_link_and_creates_nothing_for_its_options(self):
        program = os.path.join(self.prefix, "bin", "kestrune")
        self.assertTrue(os.path.islink(program))
        module_dir = os.path.dirname(os.path.realpath(program))
        if os.path.exists(os.path.join(BUILD, "src", "desktop", "kestrune-window.so")):
            self.assertTrue(os.path.isfile(os.path.join(module_dir, "kestrune-window.so")),
                            "the window module lies beside the program")
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        version = subprocess.run([program, "--version"], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertRegex(version.stdout, r"^Kestrune \d+\.\d+\.\d+\n$")
        self.assertEqual(os.listdir(home), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
