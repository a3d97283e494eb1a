#!/usr/bin/python3
"""Drives the operator's console in a real headless Chromium (Debian's chromium,
chromium-driver and python3-selenium), as console_browser_test runs it.

    console_browser.py ADDRESS SCREENSHOT_DIR PICTURE PLAYER_PID STROKE...

ADDRESS is the line `display_ctl serve` printed (it carries the token). Each
STROKE is "ROW,COL-ROW,COL": the mouse is pressed on the first cell, dragged
to the second and released. Afterwards the keyboard lights one more cell: End
moves to the last column of the row the last stroke ended in, Space lights it.
Then the script sends the pattern, waits for the page to say "pending",
switches the mode to the image player and waits for the page to show the
pattern taken and the new mode. Then it uploads the image file PICTURE
through the Pictures panel's file input, waits for its preview, saves it as
"browser" and plays it, and waits for the library to mark it playing.
Then the "Now showing" strip: it must draw that picture and its row marker
must move while the image player plays it, two whole passes. Screenshots of a
wide and of a phone-sized window go to SCREENSHOT_DIR. Last, the script kills
the image player (PLAYER_PID) and waits for its card to say it is not running. Each step prints one line; any failure ends the
script with status 1 and the reason on standard error.

    console_browser.py --truth ADDRESS DISPLAY_CTL STATE_DIR BRIDGE_PID

The strip against what the device receives, with the library pictures "tall"
(60 rows, playing) and "short" (3 rows): once the strip is in the middle of a
pass of "tall", Play "short" ("played"; the test then silences the device).
For a bounded window the strip must stay on "tall", row r of 60, naming
"short" as next ("held"); once the device takes rows again, it must turn to
"short", row r of 3. Then a user pattern drawn and sent must be drawn as its
19 framed rows while it goes out; a picture added with DISPLAY_CTL from the
command line must appear in the library within a second; Remove (confirmed)
then Undo must bring it back; Live must show the bridge's live row; the bridge
(BRIDGE_PID) stopped must read "stopped or hung", killed "gone".
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

WAIT_SECONDS = 60


def step(text):
    print(text, flush=True)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-extensions", "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                     "--window-size=1280,1000", "--hide-scrollbars"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def cell(driver, row, column):
    return driver.find_element(By.CSS_SELECTOR, f'#grid .cell[data-row="{row}"][data-col="{column}"]')


def attribute_is(driver, element_id, name, value):
    return lambda _: driver.find_element(By.ID, element_id).get_attribute(name) == value


def draw(driver, strokes):
    last_row = 0
    for stroke in strokes:
        start, end = stroke.split("-")
        r0, c0 = (int(n) for n in start.split(","))
        r1, c1 = (int(n) for n in end.split(","))
        actions = ActionChains(driver)
        actions.click_and_hold(cell(driver, r0, c0))
        actions.move_to_element(cell(driver, r1, c1))
        actions.release()
        actions.perform()
        last_row = r1
    # The last stroke left the keyboard focus on its last cell's row.
    focused = driver.switch_to.active_element
    if focused.get_attribute("data-row") != str(last_row):
        raise RuntimeError("the grid did not take the focus")
    ActionChains(driver).send_keys(Keys.END).send_keys(Keys.SPACE).perform()
    step("drawn: " + driver.find_element(By.ID, "numbers").text)


def picture(driver, wait, path):
    driver.find_element(By.ID, "picture-file").send_keys(path)
    wait.until(attribute_is(driver, "picture-preview-status", "data-state", "ready"))
    rows = int(driver.find_element(By.ID, "picture-preview").get_attribute("data-rows"))
    step(f"preview: {rows} rows")
    name = driver.find_element(By.ID, "picture-name")
    name.clear()
    name.send_keys("browser")
    driver.find_element(By.ID, "picture-save").click()
    figure = '#picture-library figure[data-name="browser"]'
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, figure))
    step("saved: browser")
    # The library is drawn anew after each change: an element found may go
    # before it is used, and is then looked for again.
    patient = WebDriverWait(driver, WAIT_SECONDS, ignored_exceptions=[StaleElementReferenceException])

    def press_play(d):
        d.find_element(By.CSS_SELECTOR, figure + " button.play").click()
        return True
    patient.until(press_play)
    patient.until(lambda d: d.find_element(By.CSS_SELECTOR, figure).get_attribute("data-playing") == "true")
    step("playing: browser")
    return rows


def now_showing(driver, rows):
    """Waits for the strip to draw the picture of `rows` rows and for its row
    marker to move (three rows marked) while two more passes begin."""
    patient = WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.05)
    patient.until(attribute_is(driver, "showing-canvas", "data-rows", str(rows)))
    section = driver.find_element(By.ID, "showing-section")
    first_pass = int(section.get_attribute("data-pass"))
    seen = set()

    def moved_on(_):
        seen.add(int(driver.find_element(By.ID, "showing-row").get_attribute("data-row")))
        return len(seen) >= 3 and int(section.get_attribute("data-pass")) >= first_pass + 2

    try:
        patient.until(moved_on)
    except TimeoutException:
        raise RuntimeError(f"the row marker stood still: rows {sorted(seen)} in {WAIT_SECONDS} s") from None
    if any(row < 0 or row >= rows for row in seen):
        raise RuntimeError(f"the row marker left the picture: {sorted(seen)}")
    step(f"strip: {rows} rows, {len(seen)} rows marked")


def player_killed(driver, pid):
    os.kill(pid, signal.SIGKILL)
    WebDriverWait(driver, WAIT_SECONDS).until(attribute_is(driver, "card-bitmap_player", "data-running", "false"))
    card = driver.find_element(By.ID, "card-bitmap_player").text.replace("\n", " / ")
    step("card: " + card)


def screenshots(driver, directory):
    os.makedirs(directory, exist_ok=True)
    driver.execute_script("window.scrollTo(0, 0); document.activeElement.blur();")
    driver.save_screenshot(os.path.join(directory, "console-wide.png"))
    driver.set_window_size(390, 844)
    WebDriverWait(driver, WAIT_SECONDS).until(lambda d: d.execute_script("return window.innerWidth") <= 400)
    driver.execute_script("window.scrollTo(0, 0);")
    driver.save_screenshot(os.path.join(directory, "console-phone.png"))
    # The page must fit a phone's width: nothing scrolls sideways.
    overflow = driver.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    if overflow > 0:
        raise RuntimeError(f"the page is {overflow} px wider than a phone's screen")
    step("screenshots in " + directory)


def run(address, directory, picture_path, player_pid, strokes):
    with tempfile.TemporaryDirectory(prefix="tessaline-chromium.") as profile:
        driver = browser(profile)
        try:
            wait = WebDriverWait(driver, WAIT_SECONDS)
            driver.get(address)
            wait.until(attribute_is(driver, "connection", "data-state", "live"))
            wait.until(attribute_is(driver, "mode-2", "aria-pressed", "true"))
            if "token=" in driver.current_url:
                raise RuntimeError("the token stayed in the address bar")
            step("page open, following changes, mode hold")

            draw(driver, strokes)

            driver.find_element(By.ID, "send").click()
            wait.until(attribute_is(driver, "pattern-status", "data-state", "pending"))
            step("sent: " + driver.find_element(By.ID, "pattern-status").text)

            driver.find_element(By.ID, "mode-0").click()
            wait.until(attribute_is(driver, "mode-0", "aria-pressed", "true"))
            wait.until(attribute_is(driver, "pattern-status", "data-state", "taken"))
            if driver.find_element(By.ID, "mode-2").get_attribute("aria-pressed") != "false":
                raise RuntimeError("two mode buttons are marked")
            step("taken: " + driver.find_element(By.ID, "pattern-status").text)
            step("mode: " + driver.find_element(By.ID, "mode-text").text)

            rows = picture(driver, wait, picture_path)
            now_showing(driver, rows)

            screenshots(driver, directory)
            player_killed(driver, player_pid)
        finally:
            driver.quit()


def strip(driver):
    """The strip as the page shows it now, in one look."""
    return driver.execute_script("""
        const section = document.getElementById("showing-section");
        const canvas = document.getElementById("showing-canvas");
        return {picture: section.dataset.picture || "", rows: section.dataset.rows || "",
                next: section.dataset.next || "", row: Number(section.dataset.row),
                shows: canvas.dataset.shows || "", drawnRows: canvas.dataset.rows || "",
                what: document.getElementById("showing-what").textContent,
                caption: document.getElementById("showing-caption").textContent,
                rate: document.getElementById("showing-rate").textContent};""")


def truth_of_a_play(driver, patient):
    patient.until(lambda d: strip(d)["picture"] == "tall" and 10 <= strip(d)["row"] <= 40)
    figure = '#picture-library figure[data-name="short"]'
    patient.until(lambda d: d.find_element(By.CSS_SELECTOR, figure + " button.play").click() or True)
    step("played")
    samples, named = 0, False
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        now = strip(driver)
        samples += 1
        if now["picture"] != "tall" or now["rows"] != "60" or " of 60" not in now["what"]:
            raise RuntimeError(f"the strip left the pass the device shows: {now}")
        named = named or (now["next"] == "short" and "Next: short" in now["what"])
        time.sleep(0.05)
    if not named:
        raise RuntimeError("the strip never named the next picture")
    step(f"held: {samples} samples on tall, short named as next")
    patient.until(lambda d: strip(d)["picture"] == "short")
    now = strip(driver)
    if " of 3" not in now["what"] or now["next"] != "":
        raise RuntimeError(f"the strip turned to short but says {now}")
    step("switched: " + now["what"])


def truth_of_a_pattern(driver, patient):
    draw(driver, ["0,0-0,5"])
    driver.find_element(By.ID, "send").click()
    rows = set()
    end = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < end and not (rows and strip(driver)["shows"] != "pattern"):
        now = strip(driver)
        if now["shows"] == "pattern":
            if now["drawnRows"] != "19" or not now["what"].startswith("User pattern"):
                raise RuntimeError(f"the pattern is drawn as {now}")
            rows.add(now["row"])
        time.sleep(0.02)
    if not rows:
        raise RuntimeError("the strip never drew the user pattern")
    step(f"pattern: 19 framed rows drawn, rows marked {sorted(rows)}")


def library_follows(driver, display_ctl, state_dir):
    figure = '#picture-library figure[data-name="cli-added"]'
    subprocess.run([display_ctl, "--dir", state_dir, "picture", "text", "cli-added", "Hi"], check=True,
                   stdout=subprocess.DEVNULL)
    added = time.monotonic()
    WebDriverWait(driver, 5, poll_frequency=0.02).until(lambda d: d.find_elements(By.CSS_SELECTOR, figure))
    took = time.monotonic() - added
    if took > 1.0:
        raise RuntimeError(f"a picture added from the command line took {took:.2f} s to appear")
    step(f"command line picture on the page after {took:.2f} s")
    patient = WebDriverWait(driver, WAIT_SECONDS, ignored_exceptions=[StaleElementReferenceException])
    patient.until(lambda d: d.find_element(By.CSS_SELECTOR, figure + " button.remove").click() or True)
    WebDriverWait(driver, WAIT_SECONDS).until(expected_conditions.alert_is_present()).accept()
    patient.until(lambda d: not d.find_elements(By.CSS_SELECTOR, figure))
    if os.path.exists(os.path.join(state_dir, "pictures", "cli-added.bmp")):
        raise RuntimeError("the removed picture is still in the library")
    step("removed: cli-added")
    driver.find_element(By.ID, "library-undo-button").click()
    patient.until(lambda d: d.find_elements(By.CSS_SELECTOR, figure))
    if not os.path.exists(os.path.join(state_dir, "pictures", "cli-added.bmp")):
        raise RuntimeError("Undo did not bring the picture back")
    step("undone: cli-added is back")


def live_and_cards(driver, patient, bridge_pid):
    driver.find_element(By.ID, "mode-1").click()
    patient.until(lambda d: strip(d)["shows"] == "live" and "(live)" in strip(d)["rate"])
    now = strip(driver)
    if now["drawnRows"] != "1" or not now["what"].startswith("Live"):
        raise RuntimeError(f"live mode is drawn as {now}")
    step("live: " + now["what"] + ", rows a second " + now["rate"])
    os.kill(bridge_pid, signal.SIGSTOP)
    patient.until(attribute_is(driver, "card-midi_bridge", "data-liveness", "hung"))
    step("card: " + driver.find_element(By.ID, "card-midi_bridge").text.replace("\n", " / "))
    os.kill(bridge_pid, signal.SIGKILL)
    patient.until(attribute_is(driver, "card-midi_bridge", "data-liveness", "gone"))
    step("card: " + driver.find_element(By.ID, "card-midi_bridge").text.replace("\n", " / "))


def run_truth(address, display_ctl, state_dir, bridge_pid):
    with tempfile.TemporaryDirectory(prefix="tessaline-chromium.") as profile:
        driver = browser(profile)
        try:
            patient = WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.05,
                                    ignored_exceptions=[StaleElementReferenceException])
            driver.get(address)
            patient.until(attribute_is(driver, "connection", "data-state", "live"))
            step("page open")
            truth_of_a_play(driver, patient)
            truth_of_a_pattern(driver, patient)
            library_follows(driver, display_ctl, state_dir)
            live_and_cards(driver, patient, bridge_pid)
        finally:
            driver.quit()


def main(argv):
    if len(argv) == 6 and argv[1] == "--truth":
        try:
            run_truth(argv[2], argv[3], argv[4], int(argv[5]))
        except Exception as error:  # every failure is one line for the test's output
            print(f"console_browser: {type(error).__name__}: {error}".replace("\n", " "), file=sys.stderr)
            return 1
        step("done")
        return 0
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        run(argv[1], argv[2], argv[3], int(argv[4]), argv[5:])
    except Exception as error:  # every failure is one line for the test's output
        print(f"console_browser: {type(error).__name__}: {error}".replace("\n", " "), file=sys.stderr)
        return 1
    step("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
