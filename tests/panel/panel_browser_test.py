#!/usr/bin/env python3
"""prtsim's front panel in a real browser (Debian's chromium, headless, driven by
chromedriver through python3-selenium), while prtctl prints a two-page statement through
the document library on the emulated printer.

    panel_browser_test.py clerk|midway BUILD_DIR SOURCE_DIR ARTIFACT_DIR

clerk:  the page is open from the start; the sheet goes in from the page, the printer ejects
        it at the form feed, the host's paper wait for page 2 is answered from the page; the
        page must show both pages with their text, the paper wait and the end. A screenshot
        of the finished page is kept in ARTIFACT_DIR.
midway: the page is opened while the document prints, after page 1 has ended: it must show
        what happened before it was opened (page 1, the frames from the host's first one),
        and then follow to the end.

Everything is on loopback, in the namespace PRT_NAMESPACE (its own for each test).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import json

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

MODE, BUILD, SOURCE, ARTIFACTS = sys.argv[1:5]
PRTSIM = os.path.join(BUILD, "emulator", "prtsim")
PRTCTL = os.path.join(BUILD, "tools", "prtctl", "prtctl")
TIMEOUT = 20.0


def fail(what):
    print("FAIL: " + what, flush=True)
    sys.exit(1)


# Said with a failed wait once the page is open: what the page's timeline shows.
shown = None


def wait_until(what, pred, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() >= deadline:
            fail("timed out waiting for " + what +
                 ("; the page's timeline:\n" + shown() if shown else ""))
        time.sleep(0.05)


class Printer:
    """prtsim with its panel; commands go to its standard input, which keeps it running."""

    def __init__(self, work, *args):
        self.proc = subprocess.Popen(
            [PRTSIM, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--long-on",
             "--frame-log", os.path.join(work, "frames.log"), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        second = self.proc.stdout.readline().split()
        if first[:2] != ["listening", "on"] or second[:2] != ["panel", "on"]:
            fail("prtsim said %r, %r" % (first, second))
        self.addr = first[2]
        self.url = second[2]
        if not self.url.startswith("http://127.0.0.1:"):
            fail("the panel is not on loopback: " + self.url)

    def state(self):
        with urllib.request.urlopen(self.url + "state", timeout=5) as r:
            return json.load(r)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                fail("prtsim did not end when its input closed")
        if self.proc.returncode != 0:
            fail("prtsim ended with %d" % self.proc.returncode)


def driver_env(work, addr):
    env = dict(os.environ)
    if not env.get("PRT_NAMESPACE"):
        fail("PRT_NAMESPACE is not set: each browser test has a namespace of its own")
    env["PRT_RUNTIME_DIR"] = os.path.join(work, "run")
    env["PRT_CONFIG_DIR"] = os.path.join(work, "cfg")
    env["PRT_STATE_DIR"] = os.path.join(work, "state")
    for d in ("PRT_RUNTIME_DIR", "PRT_CONFIG_DIR", "PRT_STATE_DIR"):
        os.makedirs(env[d], exist_ok=True)
    data = os.path.join(SOURCE, "data")
    for f in os.listdir(data):
        if f.endswith((".DCP", ".PCH")):
            shutil.copy(os.path.join(data, f), env["PRT_CONFIG_DIR"])
    with open(os.path.join(env["PRT_CONFIG_DIR"], "registry.reg"), "w") as f:
        f.write("Windows Registry Editor Version 5.00\n\n"
                "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\n"
                "\"CTS_Line\"=dword:00000001\n\n"
                "[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\n"
                "\"ComPort\"=dword:00000001\n\"BaudRate\"=dword:00002580\n\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\n"
                "\"COM1\"=\"rfc2217://%s\"\n" % addr)
    return env


def start_document(work, env):
    doc = os.path.join(work, "statement.prn")
    with open(doc, "wb") as f:
        subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "sample_document.py")],
                       stdout=f, check=True)
    # --yes: each paper wait is asked again every quarter second, until a sheet is in.
    return subprocess.Popen([PRTCTL, "document", "--yes", "--paper-wait", "30000", doc],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def browser(work):
    global shown
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    # Without the background-networking switches chromium reaches out to the network, which
    # this machine refuses; as root it needs --no-sandbox.
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--window-size=1600,1400"):
        o.add_argument(a)
    o.add_argument("--user-data-dir=" + tempfile.mkdtemp(dir=work, prefix="chromium-"))
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    shown = lambda: timeline(d)
    return d


def text_of(d, css):
    return [e.get_attribute("textContent") for e in d.find_elements(By.CSS_SELECTOR, css)]


def page_text(d, n):
    got = text_of(d, '#pages .page[data-page="%d"] pre' % n)
    return got[0] if got else ""


def timeline(d):
    return "\n".join(text_of(d, "#timeline li"))


# What the statement puts on each page: the page's text must hold these lines (page 1 through
# code page 850, for the sharp s).
PAGE1 = ["SPARKASSE MUSTERSTADT", "Hauptstraße 1, 12345 Musterstadt", "Kontoauszug 12/2026",
         "Blatt 1 von 2"]
PAGE2 = ["Blatt 2 von 2", "Neuer Kontostand", "Ihre Sparkasse dankt für Ihr Vertrauen."]


def check_pages(d):
    for n, lines in ((1, PAGE1), (2, PAGE2)):
        text = page_text(d, n)
        for line in lines:
            if line not in text:
                fail("page %d on the panel lacks %r; it shows:\n%s" % (n, line, text))
    # Each page is drawn as well: its canvas has black on it.
    for n in (1, 2):
        inked = d.execute_script(
            "const c = document.querySelector('#pages .page[data-page=\"%d\"] canvas');"
            "const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let n = 0; for (let i = 0; i < px.length; i += 4) if (px[i] < 128) n++;"
            "return n;" % n)
        if inked < 500:
            fail("page %d's picture has only %d dark pixels" % (n, inked))


def finish(d, printer, doc):
    out, _ = doc.communicate(timeout=60)
    if doc.returncode != 0:
        fail("prtctl document ended with %d:\n%s" % (doc.returncode, out))
    wait_until("the end on the panel", lambda: "the host closed the line: the end" in timeline(d))
    wait_until("page 2 to end on the panel", lambda: "page 2 ended" in timeline(d))
    ends = [e.split("  ", 1)[1] for e in text_of(d, "#timeline li") if e.endswith(" ended")]
    if ends != ["page 1 ended", "page 2 ended"]:
        fail("the timeline's page ends are %r" % ends)
    check_pages(d)
    # The panel's counters are the printer's own.
    st = printer.state()["status"]["counters"]
    shown = dict(zip(text_of(d, "#counters th"), text_of(d, "#counters td")))
    wait_until("the counters on the panel",
               lambda: dict(zip(text_of(d, "#counters th"), text_of(d, "#counters td")))
               .get("data frames taken") == str(printer.state()["status"]["counters"]
                                                ["data frames taken"]))
    if int(st["data frames taken"]) == 0:
        fail("no print data reached the printer: %r" % shown)
    return out


def test_clerk(work):
    # The clerk takes the printed sheet out at each form feed (an hour before bringing the
    # next one): the next sheet comes from the page.
    printer = Printer(work, "--clerk", "3600000")
    d = browser(work)
    try:
        d.get(printer.url)
        wait_until("the page's stream", lambda: d.find_element(By.ID, "stream").text == "live")
        d.find_element(By.ID, "insert").click()
        wait_until("the sheet in", lambda: d.find_element(By.ID, "sheet").text.startswith("in"))
        doc = start_document(work, driver_env(work, printer.addr))
        # Page 1 prints, the form feed ejects the sheet, the host waits for paper.
        wait_until("the paper wait on the panel",
                   lambda: d.find_element(By.ID, "paper-wait").is_displayed())
        if "paper wait: the host asks for a sheet for page 2" not in timeline(d):
            fail("the timeline does not say the host waits for page 2:\n" + timeline(d))
        for line in PAGE1:
            if line not in page_text(d, 1):
                fail("page 1 is not on the panel during the paper wait: " + page_text(d, 1))
        if d.find_element(By.ID, "sheet").text != "out":
            fail("the sheet is not out during the paper wait")
        d.find_element(By.ID, "insert").click()
        wait_until("the paper wait answered",
                   lambda: "paper wait answered: a sheet went in" in timeline(d))
        out = finish(d, printer, doc)
        if d.find_element(By.ID, "paper-wait").is_displayed():
            fail("the panel still shows a paper wait after the end")
        events = timeline(d)
        for e in ("page: insert", "the host opened the line", "page 1 ended",
                  "sheet ejected by a form feed"):
            if e not in events:
                fail("the timeline lacks %r:\n%s" % (e, events))
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "panel-finished.png")
        d.save_screenshot(shot)
        print("prtctl said:\n" + out)
        print("screenshot of the finished page: " + shot, flush=True)
    finally:
        d.quit()
        printer.stop()


def test_midway(work):
    # A clerk who brings each sheet at once, and a slow print mechanism: the document takes
    # a few seconds, and the page is opened when page 1 has ended.
    printer = Printer(work, "--clerk", "200", "--rate", "600")
    doc = start_document(work, driver_env(work, printer.addr))
    wait_until("page 1 to end", lambda: printer.state()["status"]["pages_ended"] >= 1)
    if doc.poll() is not None:
        fail("the document ended before the page was opened: slow the printer down")
    before = printer.state()["frames"][-1]
    d = browser(work)
    try:
        d.get(printer.url)
        wait_until("the page's stream", lambda: d.find_element(By.ID, "stream").text == "live")
        wait_until("page 1 on the panel opened midway", lambda: all(l in page_text(d, 1) for l in PAGE1))
        # The link log holds the frames from before the page was opened (the last of them
        # at least; a long wait may have pushed the first ones out).
        rows = wait_until("the link log", lambda: [
            (int(r[0]), r[2]) for r in zip(text_of(d, "#frames tbody tr td:nth-child(1)"),
                                            text_of(d, "#frames tbody tr td:nth-child(2)"),
                                            text_of(d, "#frames tbody tr td:nth-child(3)"))])
        if (before[0], before[2]) not in rows:
            fail("the link log opened midway lacks %r from before it was opened; it starts at %r"
                 % (before, rows[0]))
        if "the host opened the line" not in timeline(d):
            fail("the timeline opened midway lacks the start:\n" + timeline(d))
        finish(d, printer, doc)
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "panel-midway.png")
        d.save_screenshot(shot)
        print("screenshot of the page opened midway: " + shot, flush=True)
    finally:
        d.quit()
        printer.stop()


def main():
    work = tempfile.mkdtemp(prefix="prt-panel-")
    try:
        {"clerk": test_clerk, "midway": test_midway}[MODE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


main()
