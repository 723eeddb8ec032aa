# SPDX-License-Identifier: MIT
"""The web panel in a real headless Chromium, against kirvaned on a
simulated unit whose own positions are what every check reads."""

import http.server
import os
import threading
import time
import types
import urllib.parse

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from conftest import (ARTIFACTS, Daemon, Panel, SimulatedUnit,
                      check_page_protocol, page_sent, sim_degrees, wait_for)

# How long the page keeps the lease after its last action, with room to
# spare: a bound for waits, not a measure.
LET_GO = 10


def positions(daemon):
    return (daemon.sim.position("pan"), daemon.sim.position("tilt"))


def last_change(daemon, quiet=0.4, timeout=10.0):
    """Watches the simulated unit until it has not moved for `quiet`
    seconds; returns when it last moved (time.time(), the clock the
    browser's event times are on)."""
    seen = positions(daemon)
    changed = time.time()
    deadline = changed + timeout
    while time.time() - changed < quiet:
        assert time.time() < deadline, "the head never came to rest"
        now = positions(daemon)
        if now != seen:
            seen, changed = now, time.time()
        time.sleep(0.0005)
    return changed


def take_lease(client, priority=50, ttl=30):
    answer = client.request("lease", op="acquire", priority=priority, ttl=ttl)
    assert answer["type"] == "lease", answer
    return answer


def range_point(panel, u, v):
    """The offset from the field range's centre of the point at fractions
    (u across, v down) of it, and the angles the range puts there."""
    area = panel.find("field-range")
    size = area.size
    offset = ((u - 0.5) * size["width"], (v - 0.5) * size["height"])
    (pan_low, pan_high) = panel.daemon.calibration["pan"]
    (tilt_low, tilt_high) = panel.daemon.calibration["tilt"]
    angles = (pan_low + u * (pan_high - pan_low),
              tilt_high - v * (tilt_high - tilt_low))
    per_pixel = ((pan_high - pan_low) / size["width"],
                 (tilt_high - tilt_low) / size["height"])
    return area, offset, angles, per_pixel


def assert_head_at(daemon, angles, tolerance):
    for axis, want, within in zip(("pan", "tilt"), angles, tolerance):
        wait_for(lambda: abs(sim_degrees(daemon, axis) - want) <= within,
                 timeout=10, message="%s to reach %.2f° (at %.2f°)" % (
                     axis, want, sim_degrees(daemon, axis)))


SIZES = [("desktop", 1280, 900, False), ("phone", 390, 844, True)]


def browser_of_size(browsers, width, height, mobile):
    driver = browsers(width=width, height=height)
    if mobile:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1,
            "mobile": True})
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled",
                               {"enabled": True})
    return driver


def test_page_loads_clean_at_desktop_and_phone_width(browsers, daemon,
                                                     client):
    for name, width, height, mobile in SIZES:
        driver = browser_of_size(browsers, width, height, mobile)
        panel = Panel(driver, daemon).open()
        # The readouts are the unit's position, in degrees, as text too.
        WebDriverWait(driver, 5).until(
            lambda _: panel.find("pan").text not in ("", "–"))
        assert float(panel.find("pan").text) == pytest.approx(
            sim_degrees(daemon, "pan"), abs=0.01)
        assert float(panel.find("tilt").text) == pytest.approx(
            sim_degrees(daemon, "tilt"), abs=0.01)
        assert panel.find("lease").text == "free"
        # A little history for the plot and a target on the field.
        take_lease(client)
        for pan, tilt in ((40, 12), (-25, -8)):
            client.request("point", pan=pan, tilt=tilt, units="deg",
                           wait=True)
        client.request("lease", op="release")
        WebDriverWait(driver, 5).until(
            lambda _: panel.state("lease") == "free"
            and panel.find("motion").text == "still")
        panel.screenshot(os.path.join(ARTIFACTS, "panel-%s.png" % name))
        assert panel.console_errors() == []
        assert check_page_protocol(driver) > 50  # the stream among them
        assert page_sent(driver, cmd="hello", name="web panel")

        page = driver.execute_script(
            "return document.documentElement.clientWidth;")
        field = panel.find("field").size["width"]
        holds = [panel.find("hold-" + way).size
                 for way in ("left", "right", "up", "down")]
        halt = panel.find("halt").size
        if mobile:
            # One column: the field spans the page; thumbs fit the targets.
            assert field > 0.85 * page
            assert all(min(size["width"], size["height"]) >= 48
                       for size in holds + [halt])
        else:
            assert field < 0.75 * page  # the controls sit beside it


def test_move_by_another_client_shows_within_100_ms(panel, client):
    take_lease(client)
    daemon = panel.daemon
    for pan, tilt in ((12.0, -8.0), (-30.0, 5.0)):
        client.request("point", pan=pan, tilt=tilt, units="deg")
        wait_for(lambda: abs(sim_degrees(daemon, "pan") - pan) < 0.06
                 and abs(sim_degrees(daemon, "tilt") - tilt) < 0.06,
                 message="the simulated unit to arrive")
        arrived = time.monotonic()
        where = (sim_degrees(daemon, "pan"), sim_degrees(daemon, "tilt"))
        wait_for(lambda: panel.readout("pan") == pytest.approx(
                     where[0], abs=1e-3)
                 and panel.readout("tilt") == pytest.approx(
                     where[1], abs=1e-3),
                 timeout=2, message="the page to show the arrival",
                 interval=0)
        shown = time.monotonic() - arrived
        print("arrival shown on the page after %.1f ms" % (shown * 1000))
        assert shown < 0.100


@pytest.mark.parametrize("gesture", ["tap", "drag"])
def test_field_points_the_head_where_it_is_clicked(panel, gesture):
    area, start, _, _ = range_point(panel, 0.2, 0.7)
    _, end, angles, per_pixel = range_point(panel, 0.75, 0.25)
    actions = ActionChains(panel.driver)
    if gesture == "tap":
        actions.move_to_element_with_offset(area, *end).click().perform()
    else:
        actions.move_to_element_with_offset(area, *start).click_and_hold()
        actions.move_to_element_with_offset(area, *end).perform()
        preview = panel.find("preview")
        assert preview.is_displayed()
        shown = [float(text.strip("°, "))
                 for text in preview.text.split()[1:3]]
        assert shown == pytest.approx(angles, abs=2 * max(per_pixel))
        time.sleep(0.3)
        assert panel.daemon.sim.position("pan") == 0  # nothing moved yet
        ActionChains(panel.driver).release().perform()
    # Within two pixels' worth of the place clicked.
    assert_head_at(panel.daemon, angles, [2 * step for step in per_pixel])


# When the page saw the release (wall clock), before its own handlers ran.
RELEASE_WATCH = """
window.releasedAt = null;
for (const name of ['keyup', 'pointerup']) {
  window.addEventListener(name, () => {
    window.releasedAt = (performance.timeOrigin + performance.now()) / 1000;
  }, true);
}
"""


def hold_with(panel, device, direction):
    """Starts holding an arrow with the given input; returns the release."""
    driver = panel.driver
    driver.execute_script(RELEASE_WATCH)
    if device == "key":
        key = {"left": Keys.ARROW_LEFT, "right": Keys.ARROW_RIGHT,
               "up": Keys.ARROW_UP, "down": Keys.ARROW_DOWN}[direction]
        ActionChains(driver).key_down(key).perform()
        return lambda: ActionChains(driver).key_up(key).perform()
    button = panel.find("hold-" + direction)
    if device == "tab-space":
        # Keyboard only: Tab to the arrow, hold the space bar on it.
        for _ in range(40):
            if driver.switch_to.active_element == button:
                break
            ActionChains(driver).send_keys(Keys.TAB).perform()
        assert driver.switch_to.active_element == button
        ActionChains(driver).key_down(Keys.SPACE).perform()
        return lambda: ActionChains(driver).key_up(Keys.SPACE).perform()
    if device == "mouse":
        ActionChains(driver).move_to_element(button).click_and_hold() \
            .perform()
        return lambda: ActionChains(driver).release().perform()
    # A finger through the browser's own input pipeline.
    box = driver.execute_script(
        "const r = arguments[0].getBoundingClientRect();"
        "return [r.left + r.width / 2, r.top + r.height / 2];", button)
    driver.execute_cdp_cmd("Input.dispatchTouchEvent", {
        "type": "touchStart", "touchPoints": [{"x": box[0], "y": box[1]}]})
    return lambda: driver.execute_cdp_cmd("Input.dispatchTouchEvent", {
        "type": "touchEnd", "touchPoints": []})


WAYS = {"right": "pan →", "left": "pan ←", "up": "tilt ↑", "down": "tilt ↓"}
HOLDS = [("key", "right", "pan", +1), ("key", "down", "tilt", -1),
         ("mouse", "left", "pan", -1), ("touch", "up", "tilt", +1),
         ("tab-space", "right", "pan", +1)]


@pytest.mark.parametrize("device,direction,axis,sign", HOLDS)
def test_hold_moves_and_release_stops_within_50_ms(
        panel, device, direction, axis, sign):
    daemon = panel.daemon
    other = "tilt" if axis == "pan" else "pan"
    release = hold_with(panel, device, direction)
    wait_for(lambda: sign * daemon.sim.position(axis) > 60,
             message="the held move to start")
    time.sleep(0.3)
    assert panel.find("hold-" + direction).get_attribute(
        "aria-pressed") == "true"
    # Its target: which way, how fast.
    assert panel.find("target").text == "%s %s°/s" % (
        WAYS[direction], panel.find("speed-value").text)
    release()
    stopped = last_change(daemon)
    released = panel.driver.execute_script("return window.releasedAt;")
    assert released is not None
    print("%s %s: last motion %.1f ms after the release" % (
        device, direction, (stopped - released) * 1000))
    assert stopped - released < 0.050
    assert daemon.sim.position(other) == 0
    # Still, and the page says so.
    WebDriverWait(panel.driver, 2).until(
        lambda _: panel.find("motion").text == "still")


@pytest.mark.parametrize("leaving", ["focus-lost", "another-tab"])
def test_leaving_the_page_stops_a_held_move(panel, leaving):
    daemon = panel.daemon
    driver = panel.driver
    page = driver.current_window_handle
    release = hold_with(panel, "key", "left")
    wait_for(lambda: daemon.sim.position("pan") < -60,
             message="the held move to start")
    left = time.time()
    if leaving == "focus-lost":
        # The window alone loses focus (another application's window).
        driver.execute_script("window.dispatchEvent(new Event('blur'));")
    else:
        driver.switch_to.new_window("tab")  # the page is hidden
    assert last_change(daemon) - left < 0.5
    # Still connected, holding the lease: the page stopped, not the daemon,
    # with a halt that cannot stop a head another client steers by now.
    driver.switch_to.window(page)
    assert panel.state("connection") == "connected"
    assert panel.state("lease") == "mine"
    assert page_sent(driver, cmd="halt", automatic=True)
    release()


@pytest.mark.parametrize("how", ["button", "escape"])
def test_halt_stops_a_move(panel, how):
    daemon = panel.daemon
    high = daemon.calibration["pan"][1]
    panel.find("goto-pan").send_keys(str(high))
    panel.find("goto-tilt").send_keys("0")
    panel.find("goto").click()
    wait_for(lambda: sim_degrees(daemon, "pan") > 10,
             message="the move to start")
    halted = time.time()
    if how == "button":
        panel.find("halt").click()
    else:
        ActionChains(panel.driver).send_keys(Keys.ESCAPE).perform()
    assert last_change(daemon) - halted < 0.5
    assert sim_degrees(daemon, "pan") < high / 2
    # A person's halt: for anyone's move.
    halts = page_sent(panel.driver, cmd="halt")
    assert halts and all("automatic" not in halt for halt in halts)


def test_preset_saved_in_the_page_is_listed_by_the_daemon(panel, client):
    daemon = panel.daemon
    # Pointed from the keyboard: the angles, then Enter.
    panel.find("goto-pan").send_keys("20")
    panel.find("goto-tilt").send_keys("-10" + Keys.ENTER)
    assert_head_at(daemon, (20, -10), (0.06, 0.06))
    wait_for(lambda: panel.find("motion").text == "still",
             message="the page to see the head still")
    panel.find("preset-name").send_keys("door")
    panel.find("preset-save").click()
    WebDriverWait(panel.driver, 5).until(
        lambda _: panel.names("preset") == ["door"])

    # Another client of the daemon lists it where the head was.
    door = client.request("preset", op="list")["presets"]["door"]
    assert door["pan"]["deg"] == pytest.approx(20, abs=0.06)
    assert door["tilt"]["deg"] == pytest.approx(-10, abs=0.06)

    # One saved by another client (no lease needed) shows up in the list.
    assert client.request("preset", op="set", name="bench")["type"] == \
        "preset"
    WebDriverWait(panel.driver, 10).until(
        lambda _: panel.names("preset") == ["bench", "door"])

    # Back to it from elsewhere, then gone when deleted.
    panel.find("goto-pan").clear()
    panel.find("goto-pan").send_keys("-40")
    panel.find("goto").click()
    assert_head_at(daemon, (-40, -10), (0.06, 0.06))
    door = '[data-test="preset"][data-name="door"] '
    panel.driver.find_element(
        By.CSS_SELECTOR, door + '[data-test="preset-goto"]').click()
    assert_head_at(daemon, (20, -10), (0.06, 0.06))
    panel.driver.find_element(
        By.CSS_SELECTOR, door + '[data-test="preset-delete"]').click()
    WebDriverWait(panel.driver, 5).until(
        lambda _: panel.names("preset") == ["bench"])
    assert "door" not in client.request("preset", op="list")["presets"]


def test_second_page_sees_the_lease_taken_and_is_read_only(
        browsers, daemon, panel):
    second = Panel(browsers(), daemon).open()
    panel.find("lease-take").click()
    WebDriverWait(panel.driver, 5).until(
        lambda _: panel.state("lease") == "mine")
    WebDriverWait(second.driver, 5).until(
        lambda _: second.state("lease") == "other")
    assert "held by web panel from 127.0.0.1 (priority 10)" in \
        second.find("lease").text
    for name in ("hold-left", "hold-right", "hold-up", "hold-down",
                 "preset-save", "goto"):
        assert not second.find(name).is_enabled(), name
    assert second.find("halt").is_enabled()  # anyone may stop the head

    # Neither a click on the field nor a held key moves the head.
    area, offset, _, _ = range_point(second, 0.9, 0.1)
    ActionChains(second.driver).move_to_element_with_offset(
        area, *offset).click().perform()
    ActionChains(second.driver).key_down(Keys.ARROW_RIGHT).perform()
    time.sleep(0.5)
    ActionChains(second.driver).key_up(Keys.ARROW_RIGHT).perform()
    assert positions(daemon) == (0, 0)

    # Take at an equal priority: refused, still read-only.
    second.find("lease-take").click()
    WebDriverWait(second.driver, 5).until(
        lambda _: second.find("notice").is_displayed())
    assert second.state("lease") == "other"
    # It learnt all that from the daemon's lease events, not by asking.
    assert not page_sent(second.driver, cmd="lease", op="renew")

    # At a higher one it takes over, and the first page is told.
    second.find("priority").clear()
    second.find("priority").send_keys("20")
    second.find("lease-take").click()
    WebDriverWait(second.driver, 5).until(
        lambda _: second.state("lease") == "mine")
    WebDriverWait(panel.driver, 5).until(
        lambda _: panel.state("lease") == "other"
        and "taken over" in panel.find("notice").text)
    assert not panel.find("hold-left").is_enabled()

    # Released: the first page may move again.
    second.find("lease-release").click()
    WebDriverWait(panel.driver, 5).until(
        lambda _: panel.state("lease") == "free"
        and panel.find("hold-left").is_enabled())


@pytest.mark.parametrize("action", ["click", "hold"])
def test_after_an_action_the_page_lets_the_lease_go(panel, client, action):
    daemon = panel.daemon
    if action == "click":
        area, offset, angles, per_pixel = range_point(panel, 0.7, 0.3)
        ActionChains(panel.driver).move_to_element_with_offset(
            area, *offset).click().perform()
        assert_head_at(daemon, angles, [2 * step for step in per_pixel])
    else:
        release = hold_with(panel, "key", "right")
        wait_for(lambda: daemon.sim.position("pan") > 60,
                 message="the held move to start")
        release()
    # Soon after, a script may steer, even at the lowest priority.
    WebDriverWait(panel.driver, LET_GO).until(
        lambda _: panel.state("lease") == "free")
    take_lease(client, priority=0)
    answer = client.request("point", pan=-20, tilt=5, units="deg",
                            wait=True)
    assert answer["type"] != "error", answer
    assert_head_at(daemon, (-20, 5), (0.06, 0.06))


def test_take_control_keeps_the_lease_until_released(panel, client):
    banner = panel.find("control-banner")
    assert not banner.is_displayed()
    panel.find("lease-take").click()
    WebDriverWait(panel.driver, 5).until(lambda _: banner.is_displayed())
    assert "You have control" in banner.text
    # Longer than an action keeps it: still the page's.
    time.sleep(5)
    refused = client.request("lease", op="acquire", priority=5, ttl=5)
    assert refused["code"] == "lease_held", refused
    assert panel.state("lease") == "mine" and banner.is_displayed()

    panel.find("control-banner-release").click()
    WebDriverWait(panel.driver, 5).until(
        lambda _: panel.state("lease") == "free"
        and not banner.is_displayed())
    take_lease(client, priority=0)


def test_a_click_while_a_script_holds_the_lease_says_who(panel, client):
    client.request("hello", name="survey script")
    client.request("preset", op="set", name="bench")
    take_lease(client, priority=50)
    holder = "survey script from 127.0.0.1"
    WebDriverWait(panel.driver, 10).until(
        lambda _: panel.state("lease") == "other"
        and panel.names("preset") == ["bench"])
    assert holder in panel.find("lease").text

    area, offset, _, _ = range_point(panel, 0.8, 0.2)
    ActionChains(panel.driver).move_to_element_with_offset(
        area, *offset).click().perform()
    notice = panel.find("notice")
    WebDriverWait(panel.driver, 5).until(lambda _: notice.is_displayed())
    assert holder + " at priority 50" in notice.text
    assert "Take control at a priority above 50" in notice.text
    assert positions(panel.daemon) == (0, 0)

    # Presets are shared too: not to be changed from here meanwhile, and
    # a change that slips through shows the daemon's refusal.
    delete = panel.find("preset-delete")
    assert not delete.is_enabled()
    panel.driver.execute_script(
        "arguments[0].disabled = false; arguments[0].click();", delete)
    WebDriverWait(panel.driver, 5).until(
        lambda _: "the lease is held by " + holder in notice.text)
    assert "bench" in client.request("preset", op="list")["presets"]


def test_the_limits_the_page_shows_are_accepted(panel, client):
    daemon = panel.daemon
    shown = {axis: panel.find(axis + "-range").text.replace("°", "")
             .split(" … ") for axis in ("pan", "tilt")}
    for pan, tilt in ((shown["pan"][1], shown["tilt"][0]),
                      (shown["pan"][0], shown["tilt"][1])):
        for name, value in (("goto-pan", pan), ("goto-tilt", tilt)):
            panel.find(name).clear()
            panel.find(name).send_keys(value)
        panel.find("goto").click()
        assert_head_at(daemon, (float(pan), float(tilt)),
                       (daemon.resolution["pan"], daemon.resolution["tilt"]))
    assert not panel.find("notice").is_displayed()

    # At the very limits, the readouts too show numbers within them.
    limits = daemon.calibration
    take_lease(client)
    client.request("point", pan=limits["pan"][1], tilt=limits["tilt"][0],
                   units="deg")
    WebDriverWait(panel.driver, 30).until(
        lambda _: panel.find("motion").text == "still"
        and panel.readout("pan") == pytest.approx(limits["pan"][1]))
    for axis in ("pan", "tilt"):
        low, high = limits[axis]
        assert low <= float(panel.find(axis).text) <= high


@pytest.mark.parametrize("name,width,height,mobile", SIZES)
def test_halt_stays_in_view_with_two_units(browsers, daemon_factory, name,
                                           width, height, mobile):
    with SimulatedUnit() as other:
        daemon = daemon_factory(more_units={"second": other})
        driver = browser_of_size(browsers, width, height, mobile)
        panel = Panel(driver, daemon).open()
        assert panel.find("unit").is_displayed()
        (left, right, page, wide) = driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "const page = document.documentElement;"
            "return [r.left, r.right, page.clientWidth, page.scrollWidth];",
            panel.find("halt"))
        assert 0 <= left and right <= page, (left, right, page)
        assert wide <= page  # nothing off to the side either


@pytest.mark.parametrize("ending", ["closed", "crashed", "hung"])
def test_a_tab_that_goes_away_mid_move_leaves_the_head_halted(
        browsers, daemon, ending):
    driver = browsers()
    driver.kirvane_check_protocol = False  # it will not answer
    panel = Panel(driver, daemon).open()
    hold_with(panel, "key", "right")
    wait_for(lambda: daemon.sim.position("pan") > 60,
             message="the held move to start")
    gone = time.time()
    if ending == "closed":
        driver.quit()
    elif ending == "crashed":
        # The renderer dies: none of the page's own handlers run.
        try:
            driver.execute_cdp_cmd("Page.crash", {})
        except Exception:
            pass
    else:
        # The page's script spins: none of its handlers run again but its
        # socket stays open, so only the lease's time-to-live stops it.
        driver.execute_cdp_cmd("Runtime.evaluate", {
            "expression": "setTimeout(() => { for (;;) {} }, 100)"})
    stopped = last_change(daemon)
    print("%s: halted %.0f ms later" % (ending, (stopped - gone) * 1000))
    assert stopped - gone < 2.0
    assert sim_degrees(daemon, "pan") < daemon.calibration["pan"][1] - 1


PROBE_SCRIPT = """document.title = 'probe';
var socket = new WebSocket('ws://127.0.0.1:%d/ws');
socket.onopen = () => { document.title = 'opened'; };
socket.onclose = () => {
  if (document.title !== 'opened') document.title = 'refused';
};"""
PROBE = "<!DOCTYPE html><title>probe</title><script>%s</script>"


class ProbeServer(http.server.ThreadingHTTPServer):
    """Serves one page from another origin (another port)."""

    def __init__(self, page):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def test_a_page_from_another_origin_cannot_open_the_socket(
        browsers, daemon, client):
    script = PROBE_SCRIPT % daemon.http_port
    probe = ProbeServer(PROBE % script)
    try:
        driver = browsers()
        driver.get("http://127.0.0.1:%d/" % probe.server_address[1])
        WebDriverWait(driver, 10).until(lambda _: driver.title != "probe")
        assert driver.title == "refused"
        # And the same script on the daemon's own page does open it.
        driver.get(daemon.url)
        driver.execute_script(script)
        WebDriverWait(driver, 10).until(lambda _: driver.title != "probe")
        assert driver.title == "opened"
    finally:
        probe.shutdown()
        probe.server_close()


def test_connection_state_follows_the_daemon_and_the_unit(panel, client):
    daemon = panel.daemon

    def shows(state):
        WebDriverWait(panel.driver, 15).until(
            lambda _: panel.state("connection") == state)

    def stale():
        return panel.driver.execute_script(
            "return [document.body.dataset.stale, Number(getComputedStyle("
            "document.querySelector('.readouts')).opacity)];")

    assert stale() == ["false", 1]
    # A notice about the lease, true while the daemon is there to say so.
    take_lease(client)
    WebDriverWait(panel.driver, 5).until(
        lambda _: panel.state("lease") == "other")
    area, offset, _, _ = range_point(panel, 0.5, 0.5)
    ActionChains(panel.driver).move_to_element_with_offset(
        area, *offset).click().perform()
    WebDriverWait(panel.driver, 5).until(
        lambda _: panel.find("notice").is_displayed())

    daemon.stop()
    shows("reconnecting")
    assert panel.find("connection").text.startswith("reconnecting")
    # What it still shows is the past, dimmed; the notice is gone.
    (flag, opacity) = stale()
    assert flag == "true" and opacity < 1
    assert not panel.find("notice").is_displayed()
    daemon.start()
    shows("connected")  # by itself
    WebDriverWait(panel.driver, 5).until(lambda _: stale() == ["false", 1])
    device = daemon.sim.path
    daemon.sim.close()  # the device goes away
    shows("unplugged")
    assert panel.find("connection").text == (
        "unit unavailable: the unit disconnected (%s)" % device)
    assert not panel.find("hold-left").is_enabled()


def test_a_unit_whose_device_is_missing_is_shown_with_why(browsers,
                                                          tmp_path):
    device = str(tmp_path / "ttyUSB-gone")
    daemon = Daemon(os.environ["KIRVANED"], types.SimpleNamespace(
        path=device), str(tmp_path))
    try:
        panel = Panel(browsers(), daemon).open(connected=False)
        WebDriverWait(panel.driver, 10).until(
            lambda _: panel.state("connection") == "unplugged")
        shown = ("unit unavailable: could not connect to the unit on %s: "
                 "no such device (is the adapter plugged in?)" % device)
        badge = panel.find("connection")
        assert (badge.text, badge.get_attribute("title")) == (shown, shown)
        assert not panel.find("hold-left").is_enabled()
        panel.screenshot(os.path.join(ARTIFACTS, "panel-unit-missing.png"))
    finally:
        daemon.stop()


# A base64 token: "+", "/" and "=" must reach the daemon as they are.
TOKEN = "kirvane+test/token+0123456789=="


def test_token_comes_only_from_the_fragment_or_the_field(
        browsers, daemon_factory):
    daemon = daemon_factory(token=TOKEN)
    panel = Panel(browsers(), daemon)
    panel.open(connected=False)
    WebDriverWait(panel.driver, 10).until(
        lambda _: panel.state("connection") == "unauthorized")
    assert panel.find("connection").text == "token needed"
    assert panel.readout("pan") is None  # nothing was answered

    # A token the daemon refused is not a missing one.
    panel.find("token").send_keys("wrong-token-0123456789")
    panel.find("token-use").click()
    WebDriverWait(panel.driver, 10).until(
        lambda _: panel.find("connection").text == "wrong token"
        and "wrong token" in panel.find("notice").text)
    panel.find("token").send_keys(TOKEN)
    panel.find("token-use").click()
    panel.wait_connected()

    # From the fragment as typed, percent-encoded, or beside other fields.
    driver = browsers()
    for fragment, shown in (
            ("#token=" + TOKEN, "connected"),
            ("#token=" + urllib.parse.quote(TOKEN, safe=""), "connected"),
            ("#view=all&token=" + TOKEN, "connected"),
            ("#token=" + TOKEN[:-1], "wrong token")):
        driver.get("about:blank")
        page = Panel(driver, daemon).open(fragment, connected=False)
        WebDriverWait(driver, 10).until(
            lambda _: page.find("connection").text == shown, fragment)


def test_another_unit_is_chosen_from_the_list(browsers, daemon_factory):
    with SimulatedUnit() as other:
        daemon = daemon_factory(more_units={"second": other})
        panel = Panel(browsers(), daemon).open()
        choice = Select(panel.find("unit"))
        assert [option.text for option in choice.options] == [
            "head", "second"]
        client = daemon.client()
        client.request("lease", op="acquire", unit="second", priority=1,
                       ttl=30)
        client.request("point", unit="second", pan=30, tilt=10,
                       units="deg", wait=True)
        client.request("lease", op="release", unit="second")
        client.close()
        time.sleep(0.3)
        assert panel.readout("pan") == 0  # still the first unit's

        choice.select_by_visible_text("second")
        panel.wait_connected()
        WebDriverWait(panel.driver, 5).until(
            lambda _: panel.readout("pan") == pytest.approx(30, abs=0.06))
        # Arrow keys on the list would choose another unit.
        panel.driver.execute_script("document.activeElement.blur();")
        release = hold_with(panel, "key", "down")
        wait_for(lambda: other.position("tilt") < 100,
                 message="the second unit to move")
        release()
        assert daemon.sim.position("tilt") == 0
