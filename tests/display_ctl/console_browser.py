#!/usr/bin/python3
"""Drives the operator's console in a real headless Chromium (Debian's chromium,
chromium-driver and python3-selenium), as console_browser_test runs it.

    console_browser.py ADDRESS SCREENSHOT_DIR PICTURE PLAYER_PID AXE_JS STROKE...
    console_browser.py programme ADDRESS FIRST_ROWS SECOND_ROWS

ADDRESS is the line `display_ctl serve` printed (it carries the token). First
the page is opened without it: it must ask for the token and say nothing of a
lost console. Each
STROKE is "ROW,COL-ROW,COL": the mouse is pressed on the first cell, dragged
to the second and released. Afterwards the keyboard lights one more cell: End
moves to the last column of the row the last stroke ended in, Space lights it.
Then the script sends the pattern, waits for the page to say "pending",
switches the mode to the image player and waits for the page to show the
pattern taken and the new mode. Then it uploads the image file PICTURE
through the Pictures panel's file input, waits for its preview, saves it as
"browser" and plays it, and waits for the library to mark it playing.
Then the "Now showing" strip: it must draw that picture and its row marker
must move while the image player plays it, two whole passes, while the live
regions stay still. The pictures panel: a text picture saved says so and its
Save is spent; a refusal speaks the page's words and takes back the last
success; a new image starts from the plain conversion; the library's tall
picture can be seen whole; the strip names the picture, not its path.

Then accessibility: axe-core (AXE_JS, injected into the page) finds no
violation on a desktop and on a 390 x 844 touch screen, dark and light; beyond
axe, the script measures the phone's targets (24 x 24 CSS px at least), that
the mode buttons are on its first screen, the non-text contrast of cells, the
focus ring, the preview's blank row and the row marker (3:1), forced colours,
the light scheme, reduced motion and the canvases' text. Screenshots of a wide
and of a phone-sized window go to SCREENSHOT_DIR.

Then the script prints "console: stop it" (the test stops the console), checks
that the page says it is lost, in readable words outside the greyed strip, with
every control that sends turned off, and runs axe there too; it makes an error
of that time (a text preview) and prints "console: start it" (the test starts
the console again on its port): the controls come back and the error goes.
Last, the script kills the image player (PLAYER_PID) and waits for its card to
say it is not running. Each step prints one line; any failure ends the script
with status 1 and the reason on standard error.

With "programme" first, the Programme panel instead: the runner plays the
library picture "first" (FIRST_ROWS rows) for many passes; the script waits for
the panel to mark that step playing and the strip to draw it, then edits the
programme in the page (the first step down to 1 pass, a new step "second" for
a minute), saves it, and waits for the panel to mark the second step playing
with the time left, and for the strip to draw "second" (SECOND_ROWS rows).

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

import json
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
from selenium.webdriver.support.ui import Select, WebDriverWait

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
    driver.execute_script(WATCH_LIVE_REGIONS)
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
    # Rows went by; a live region speaks only when a state changes.
    spoken = driver.execute_script("return window.liveRegionChanges")
    if len(spoken) > 2:
        raise RuntimeError(f"live regions spoke {len(spoken)} times while rows went by: {spoken[:6]}")
    step(f"live regions: {len(spoken)} changes while rows went by")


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


def without_token(driver, bare_address):
    """The page opened with no token asks for it, and never speaks of a lost console."""
    driver.get(bare_address)
    WebDriverWait(driver, WAIT_SECONDS).until(attribute_is(driver, "connection", "data-state", "token"))
    if not driver.find_element(By.ID, "token-form").is_displayed():
        raise RuntimeError("the page without a token does not ask for it")
    # The page asks nothing of the console without a token, so nothing can
    # come later that would make it say otherwise.
    requests = driver.execute_script(
        "return performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/')).length")
    if requests:
        raise RuntimeError(f"the page without a token asked the console {requests} times")
    said = driver.find_element(By.TAG_NAME, "body").text
    if "lost" in said.lower() or driver.find_element(By.ID, "lost-banner").is_displayed():
        raise RuntimeError("the page without a token says the console is lost: " + said[:200])
    if driver.find_element(By.ID, "mode-0").is_enabled():
        raise RuntimeError("the page without a token offers the mode buttons")
    step("no token: asked for it, nothing lost")


# Every change of a live region's text, as "id: text", from a mutation observer.
WATCH_LIVE_REGIONS = """
window.liveRegionChanges = [];
const live = '[role="status"], [role="alert"], [role="log"], [aria-live]';
const observer = new MutationObserver((records) => {
  for (const record of records) {
    const node = record.target.nodeType === 1 ? record.target : record.target.parentElement;
    const region = node.closest(live);
    window.liveRegionChanges.push(region.id + ": " + region.textContent);
  }
});
for (const region of document.querySelectorAll(live)) {
  observer.observe(region, {childList: true, characterData: true, subtree: true});
}
"""

# Colours as the page computes them, and their WCAG contrast.
MEASURE = """
window.measure = {
  resolve(colour) {
    const probe = document.createElement("span");
    probe.style.color = colour.trim();
    document.body.appendChild(probe);
    const computed = getComputedStyle(probe).color;
    probe.remove();
    return computed;
  },
  luminance(colour) {
    const parts = colour.match(/rgba?\\(([^)]*)\\)/)[1].split(/[\\s,\\/]+/).filter((p) => p !== "").map(Number);
    const linear = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(parts[0]) + 0.7152 * linear(parts[1]) + 0.0722 * linear(parts[2]);
  },
  contrast(a, b) {
    const x = this.luminance(a), y = this.luminance(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  },
  style(selector) { return getComputedStyle(document.querySelector(selector)); },
  variable(name) { return this.resolve(getComputedStyle(document.documentElement).getPropertyValue(name)); },
};
"""


def settle(driver):
    driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")


def emulate(driver, phone=False, light=False, forced=False, still=False):
    """The screen and the operator's settings, through the DevTools protocol."""
    if phone:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
    else:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": False})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
        {"name": "prefers-color-scheme", "value": "light" if light else "dark"},
        {"name": "forced-colors", "value": "active" if forced else "none"},
        {"name": "prefers-reduced-motion", "value": "reduce" if still else "no-preference"}]})
    driver.execute_script("window.scrollTo(0, 0)")
    settle(driver)


def axe_check(driver, axe, view):
    if not driver.execute_script("return typeof window.axe === 'object'"):
        driver.execute_script(axe)
    violations = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const only = {type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"]};
        axe.run(document, {runOnly: only, resultTypes: ["violations"]})
           .then((result) => done(result.violations.map((v) => ({
               id: v.id, help: v.help,
               nodes: v.nodes.slice(0, 4).map((n) => n.target.join(" ") + ": " + (n.failureSummary || ""))}))))
           .catch((error) => done([{id: "axe failed", help: String(error), nodes: []}]));""")
    if violations:
        raise RuntimeError(f"axe in the {view} view: " + json.dumps(violations))
    step("axe: no violation in " + view)


def at_least(figures, least, what):
    short = {name: round(value, 2) for name, value in figures.items() if value is None or value < least}
    if short:
        raise RuntimeError(f"{what} below {least}:1: {short}")


def focus_ring(driver, lit):
    """The focus ring on a lit or a dark cell, moved there by the keyboard:
    its inner band against the cell, its outer band against the grid."""
    r, c = driver.execute_script("""
        const found = [...document.querySelectorAll('#grid .cell')].find((cell) =>
            cell.getAttribute('aria-checked') === arguments[0] && cell.dataset.col !== '0');
        return [Number(found.dataset.row), Number(found.dataset.col)];""", "true" if lit else "false")
    driver.execute_script("arguments[0].focus()", cell(driver, r, c - 1))
    ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
    ring = driver.execute_script("""
        const focused = document.activeElement;
        if (!focused.matches('#grid .cell:focus-visible')) return null;
        const s = getComputedStyle(focused), grid = measure.style('#grid');
        if (s.outlineStyle === 'none' || parseFloat(s.outlineWidth) < 2) return null;
        return {inner: measure.contrast(s.boxShadow, s.backgroundColor),
                outer: measure.contrast(s.outlineColor, grid.backgroundColor),
                bands: measure.contrast(s.outlineColor, s.boxShadow)};""")
    if ring is None:
        raise RuntimeError("a cell reached by the keyboard shows no focus ring")
    word = "lit" if lit else "dark"
    return {f"focus ring / {word} cell": ring["inner"], f"focus ring / grid ({word} cell)": ring["outer"],
            f"focus ring's bands ({word} cell)": ring["bands"]}


def non_text_contrast(driver, scheme):
    figures = driver.execute_script("""
        const grid = measure.style('#grid'), preview = measure.style('#preview');
        const lit = measure.style('#grid .cell[aria-checked="true"]');
        const off = measure.style('#grid .cell[aria-checked="false"]');
        const previewLit = measure.style('#preview span.on'), previewOff = measure.style('#preview span:not(.on)');
        const marker = measure.style('#showing-row');
        const pixelLit = measure.variable('--on'), pixelDark = measure.variable('--pixel-ground');
        return {
          'dark cell / grid': measure.contrast(off.backgroundColor, grid.backgroundColor),
          'lit cell / dark cell': measure.contrast(lit.backgroundColor, off.backgroundColor),
          'preview blank row / its ground': measure.contrast(previewOff.backgroundColor, preview.backgroundColor),
          'preview lit / blank': measure.contrast(previewLit.backgroundColor, previewOff.backgroundColor),
          'row marker / lit pixel': measure.contrast(marker.outlineColor, pixelLit),
          'row marker / dark pixel': measure.contrast(marker.outlineColor, pixelDark),
        };""")
    figures.update(focus_ring(driver, True))
    figures.update(focus_ring(driver, False))
    at_least(figures, 3, f"non-text contrast ({scheme})")
    step(f"contrast ({scheme}): lowest {min(figures.values()):.2f}:1 of {len(figures)}")


def targets(driver, view):
    """Every button and pattern cell at least 24 x 24 CSS px; on a phone the
    mode buttons on the first screen and nothing wider than the screen."""
    found = driver.execute_script("""
        window.scrollTo(0, 0);
        const small = [];
        let counted = 0;
        for (const e of document.querySelectorAll('button, #grid .cell, input[type="checkbox"]')) {
          const r = e.getBoundingClientRect();
          if (r.width === 0 && r.height === 0) continue;  // not shown
          ++counted;
          if (r.width < 23.99 || r.height < 23.99) {
            small.push((e.id || e.getAttribute('aria-label') || e.textContent) + ' ' +
                       r.width.toFixed(1) + 'x' + r.height.toFixed(1));
          }
        }
        const modes = [...document.querySelectorAll('.modes button')].map((b) => b.getBoundingClientRect().bottom);
        return {small, counted, modes: Math.max(...modes), screen: window.innerHeight,
                overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
                cell: document.querySelector('#grid .cell').getBoundingClientRect().width};""")
    if found["small"]:
        raise RuntimeError(f"targets under 24 x 24 CSS px ({view}): {found['small'][:8]}")
    if view.startswith("desktop"):
        step(f"{view}: {found['counted']} targets at least 24 x 24 px (cells {found['cell']:.1f} px)")
        return
    if found["modes"] > found["screen"]:
        raise RuntimeError(f"the mode buttons end at {found['modes']:.0f} px, below the first screen ({found['screen']} px)")
    if found["overflow"] > 0:
        raise RuntimeError(f"the page is {found['overflow']} px wider than the phone's screen")
    step(f"{view}: {found['counted']} targets at least 24 x 24 px (cells {found['cell']:.1f} px), "
         f"mode buttons end at {found['modes']:.0f} of {found['screen']} px")


def light_scheme(driver):
    ground = driver.execute_script("return measure.luminance(measure.style('body').backgroundColor)")
    if ground < 0.7:
        raise RuntimeError(f"prefers-color-scheme: light gets a dark page (luminance {ground:.2f})")


def forced_colours(driver):
    figures = driver.execute_script("""
        const grid = measure.style('#grid'), off = measure.style('#grid .cell[aria-checked="false"]');
        const lit = measure.style('#grid .cell[aria-checked="true"]'), marker = measure.style('#showing-row');
        const view = measure.style('#showing-view');
        return {
          'dark cell edge / grid': parseFloat(off.borderTopWidth) >= 1
              ? measure.contrast(off.borderTopColor, grid.backgroundColor) : 0,
          'lit cell / dark cell': measure.contrast(lit.backgroundColor, off.backgroundColor),
          'row marker / its ground': marker.outlineStyle !== 'none' && parseFloat(marker.outlineWidth) >= 2
              ? measure.contrast(marker.outlineColor, view.backgroundColor) : 0,
        };""")
    at_least(figures, 3, "forced colours")
    step("forced colours: the grid and the row marker kept")


def reduced_motion(driver):
    moving = driver.execute_script("""
        const marker = measure.style('#showing-row');
        return marker.transitionDuration.split(',').some((d) => parseFloat(d) > 0) ? marker.transitionDuration : null;""")
    if moving is not None:
        raise RuntimeError("reduced motion still moves the row marker: transition " + moving)


def canvases_as_text(driver):
    mute = driver.execute_script("""
        const mute = [];
        for (const canvas of document.querySelectorAll('canvas')) {
          const label = canvas.getAttribute('aria-label') || '';
          const rows = Number(canvas.dataset.rows);
          if (canvas.getAttribute('role') !== 'img' || (rows > 0 && !label.includes(rows + ' row'))) {
            mute.push((canvas.id || 'thumbnail') + ': "' + label + '"');
          }
        }
        const bars = document.getElementById('live-bars');
        if (!/on-times/.test(bars.getAttribute('aria-label') || '')) mute.push('live-bars');
        return mute;""")
    if mute:
        raise RuntimeError("canvases or bars without their values as text: " + "; ".join(mute))


def accessibility(driver, axe):
    """axe-core and the page's own measures in the four views."""
    driver.execute_script(MEASURE)
    canvases_as_text(driver)
    for phone in (False, True):
        for light in (False, True):
            emulate(driver, phone=phone, light=light)
            view = ("phone " if phone else "desktop ") + ("light" if light else "dark")
            if light:
                light_scheme(driver)
            targets(driver, view)
            if not phone:
                non_text_contrast(driver, view)
            axe_check(driver, axe, view)
    emulate(driver, forced=True)
    forced_colours(driver)
    emulate(driver, still=True)
    reduced_motion(driver)
    step("reduced motion: the row marker does not glide")
    emulate(driver)


def set_control(driver, element_id, value):
    driver.execute_script("""
        const control = document.getElementById(arguments[0]);
        if (control.type === 'checkbox') control.checked = arguments[1]; else control.value = arguments[1];
        control.dispatchEvent(new Event(control.type === 'checkbox' ? 'change' : 'input', {bubbles: true}));""",
                          element_id, value)


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def pictures_panel(driver, picture_path):
    wait = WebDriverWait(driver, WAIT_SECONDS)
    # A text picture saved: the page says so, and its Save is spent.
    driver.find_element(By.ID, "text-input").send_keys("Hi")
    wait.until(lambda d: d.find_element(By.ID, "text-save").is_enabled())
    driver.find_element(By.ID, "text-name").send_keys("hello")
    driver.find_element(By.ID, "text-save").click()
    wait.until(lambda d: text_of(d, "text-saved") == "Saved as hello.")
    if driver.find_element(By.ID, "text-save").is_enabled():
        raise RuntimeError("the text picture's Save is still offered once saved")
    step("text saved: " + text_of(driver, "text-saved"))

    # Saved again under that name without Replace: the page's words, and the
    # success above is taken back.
    driver.find_element(By.ID, "text-input").send_keys("!")
    wait.until(lambda d: d.find_element(By.ID, "text-save").is_enabled())
    driver.find_element(By.ID, "text-saved")
    driver.find_element(By.ID, "text-save").click()
    wait.until(lambda d: text_of(d, "text-error") != "")
    refusal_in_page_words(text_of(driver, "text-error"), "text")
    if text_of(driver, "text-saved") != "":
        raise RuntimeError("a refused text picture still reads as saved")

    # A new image starts from the plain conversion, whatever the last one used.
    wait.until(attribute_is(driver, "picture-preview-status", "data-state", "saved"))
    set_control(driver, "picture-threshold", "40")
    set_control(driver, "picture-invert", True)
    set_control(driver, "picture-dither", True)
    driver.execute_script("document.getElementById('picture-file').value = ''")
    driver.find_element(By.ID, "picture-file").send_keys(picture_path)
    wait.until(attribute_is(driver, "picture-preview-status", "data-state", "ready"))
    controls = driver.execute_script("""return [document.getElementById('picture-threshold').value,
        document.getElementById('picture-dither').checked, document.getElementById('picture-invert').checked]""")
    if controls != ["128", False, False]:
        raise RuntimeError(f"the new image kept the last one's threshold, dither, invert: {controls}")
    name = driver.find_element(By.ID, "picture-name")
    name.clear()
    name.send_keys("browser")
    driver.find_element(By.ID, "picture-save").click()
    wait.until(lambda d: text_of(d, "picture-error") != "")
    refusal_in_page_words(text_of(driver, "picture-error"), "image")
    if "Saved" in text_of(driver, "picture-preview-status"):
        raise RuntimeError("a refused image still reads as saved")
    step("refusals: " + text_of(driver, "picture-error"))

    # The tall picture's thumbnail shows every row: whole, or scrolling.
    tall = driver.execute_script("""
        const thumb = document.querySelector('#picture-library figure[data-name="tall"] .thumb');
        const canvas = thumb.querySelector('canvas');
        if (canvas.getBoundingClientRect().height <= thumb.clientHeight + 1) return 'whole';
        if (!/(auto|scroll)/.test(getComputedStyle(thumb).overflowY) || thumb.tabIndex !== 0) return null;
        thumb.scrollTop = thumb.scrollHeight;
        return thumb.scrollTop + thumb.clientHeight >= thumb.scrollHeight - 1 ? 'scrolling' : null;""")
    if tall is None:
        raise RuntimeError("the tall picture's thumbnail cuts its rows off")
    caption = text_of(driver, "showing-caption")
    if "browser" not in caption or "/" in caption:
        raise RuntimeError("the strip's caption does not name the picture: " + caption)
    step(f"thumbnail of a tall picture: {tall}; strip: {caption}")


def refusal_in_page_words(text, what):
    if "tick Replace" not in text or "force" in text or "/" in text:
        raise RuntimeError(f"the {what} refusal is not in the page's words: {text}")


def sending_controls(driver):
    """The controls that send, as "id or label: enabled"."""
    return driver.execute_script("""
        const sending = '.modes button, #send, #picture-library button, #picture-save, #text-save, #picture-file';
        return [...document.querySelectorAll(sending)]
            .map((e) => [(e.id || e.getAttribute('aria-label')), !e.disabled]);""")


def console_restarted(driver, axe):
    """Stopped: lost, readable, controls off; started: back, no stale error."""
    patient = WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.1)
    step("console: stop it")
    patient.until(attribute_is(driver, "connection", "data-state", "down"))
    patient.until(lambda d: d.find_element(By.ID, "lost-banner").is_displayed())
    still_on = [name for name, enabled in sending_controls(driver) if enabled]
    if still_on:
        raise RuntimeError("controls that send stay on while the console is lost: " + ", ".join(still_on))
    banner = driver.execute_script("""
        const banner = document.getElementById('lost-banner');
        let greyed = null;
        for (let e = banner; e; e = e.parentElement) {
          const s = getComputedStyle(e);
          if (s.filter !== 'none' || parseFloat(s.opacity) < 1) greyed = e.id || e.tagName;
        }
        const s = getComputedStyle(banner);
        return {contrast: measure.contrast(s.color, s.backgroundColor), greyed, text: banner.textContent};""")
    if banner["greyed"] is not None or banner["contrast"] < 4.5:
        raise RuntimeError(f"the lost banner is not readable: {banner}")
    axe_check(driver, axe, "lost")
    # An operator's try while it is away: a text preview cannot be had.
    driver.find_element(By.ID, "text-input").send_keys("?")
    patient.until(lambda d: "did not answer" in text_of(d, "text-error"))
    step(f"lost: {banner['text']} ({banner['contrast']:.1f}:1), every sending control off; "
         "error: " + text_of(driver, "text-error"))

    step("console: start it")
    patient.until(attribute_is(driver, "connection", "data-state", "live"))
    patient.until(lambda d: all(enabled for name, enabled in sending_controls(d)
                                if name not in ("picture-save", "text-save", "send")))
    patient.until(lambda d: text_of(d, "text-error") == "")
    if driver.find_element(By.ID, "lost-banner").is_displayed():
        raise RuntimeError("the lost banner stays after the console came back")
    stale = driver.execute_script("""
        return [...document.querySelectorAll('.error')].map((e) => e.textContent)
            .filter((t) => /did not answer|Failed to fetch/.test(t));""")
    if stale:
        raise RuntimeError(f"errors of the lost time stay: {stale}")
    step("console back: controls on, no stale error")


def run(address, directory, picture_path, player_pid, axe_path, strokes):
    with tempfile.TemporaryDirectory(prefix="tessaline-chromium.") as profile:
        driver = browser(profile)
        try:
            wait = WebDriverWait(driver, WAIT_SECONDS)
            without_token(driver, address.split("?")[0])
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
            pictures_panel(driver, picture_path)

            with open(axe_path, encoding="utf-8") as axe_file:
                axe = axe_file.read()
            accessibility(driver, axe)
            screenshots(driver, directory)
            console_restarted(driver, axe)
            player_killed(driver, player_pid)
        finally:
            driver.quit()


def programme_step_playing(driver, index):
    items = driver.find_elements(By.CSS_SELECTOR, "#programme-steps li")
    return len(items) > index and items[index].get_attribute("data-playing") == "true"


def run_programme(address, first_rows, second_rows):
    with tempfile.TemporaryDirectory(prefix="tessaline-chromium.") as profile:
        driver = browser(profile)
        try:
            wait = WebDriverWait(driver, WAIT_SECONDS, ignored_exceptions=[StaleElementReferenceException])
            driver.get(address)
            wait.until(attribute_is(driver, "connection", "data-state", "live"))
            wait.until(lambda d: programme_step_playing(d, 0))
            wait.until(attribute_is(driver, "showing-canvas", "data-rows", str(first_rows)))
            step("programme: " + driver.find_element(By.ID, "programme-now").text)

            first = driver.find_element(By.CSS_SELECTOR, "#programme-steps li .step-amount")
            first.clear()
            first.send_keys("1")
            driver.find_element(By.ID, "programme-add").click()
            added = driver.find_elements(By.CSS_SELECTOR, "#programme-steps li")[-1]
            Select(added.find_element(By.CSS_SELECTOR, ".step-picture")).select_by_value("second")
            amount = added.find_element(By.CSS_SELECTOR, ".step-amount")
            amount.clear()
            amount.send_keys("1")
            Select(added.find_element(By.CSS_SELECTOR, ".step-unit")).select_by_value("min")
            driver.find_element(By.ID, "programme-save").click()
            wait.until(lambda d: programme_step_playing(d, 1))
            left = driver.find_elements(By.CSS_SELECTOR, "#programme-steps li .step-left")[1].text
            step("step: " + left)
            wait.until(attribute_is(driver, "showing-canvas", "data-rows", str(second_rows)))
            step(f"strip: {second_rows} rows")
            error = driver.find_element(By.ID, "programme-error").text
            if error:
                raise RuntimeError("the panel says: " + error)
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
    if len(argv) == 5 and argv[1] == "programme":
        try:
            run_programme(argv[2], int(argv[3]), int(argv[4]))
        except Exception as error:  # every failure is one line for the test's output
            print(f"console_browser: {type(error).__name__}: {error}".replace("\n", " "), file=sys.stderr)
            return 1
        step("done")
        return 0
    if len(argv) < 7:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        run(argv[1], argv[2], argv[3], int(argv[4]), argv[5], argv[6:])
    except Exception as error:  # every failure is one line for the test's output
        print(f"console_browser: {type(error).__name__}: {error}".replace("\n", " "), file=sys.stderr)
        return 1
    step("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
