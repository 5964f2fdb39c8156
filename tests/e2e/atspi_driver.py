#!/usr/bin/python3
"""Installs Ombra through the accessibility bus alone, as a screen reader
user does: every control is found by its role and name, every action is an
AT-SPI action, every page is known by the window's description. Nothing is
clicked and no key is pressed.

It reports what it reads, a line each, on standard output:
  PAGE <the window's description, first line>
  FOCUS <role> <name>          the control that has the focus on a page
  ROWS <json>                  the progress rows, name -> state, once the
                               definitions row is in progress
  BAR <value> <minimum> <maximum>
  WINDOW <width>x<height>      the window's size on a page (--screen)
  OUTSIDE <page> <role> <name> a control not wholly inside the window, or a
                               window not wholly on the screen (--screen)
  UNNAMED <page> <role>        a focusable control without a name
  DONE                         the finish page was left
and ends with status 0 when it got through, 1 with a line "FAIL <why>".

Usage: atspi_driver.py [--screen WIDTHxHEIGHT [--reach]]
  --reach: the window may be smaller than its pages and scroll; a control
           outside it counts when focusing it scrolls it into view.
"""

import json
import sys
import time

import pyatspi

APPLICATION = "InstallOmbra"
WINDOW = "Ombra Setup"
# How long one page may take to come, in seconds.
BOUND = 120

ROWS = [
    "Preparing computer",
    "Getting needed files",
    "Getting latest Ombra",
    "Installing Ombra",
    "Getting latest definitions",
    "Performing first scan",
]


def say(*words):
    print(*words, flush=True)


def fail(why):
    say("FAIL", why)
    sys.exit(1)


def poll(find, what, bound=BOUND, quiet=False):
    """The first true answer of find, asked until the bound passes (then the
    driver fails, or with quiet None is the answer). The objects of a page
    come and go while it changes: a question that fails is asked again."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        try:
            answer = find()
        except Exception:  # noqa: BLE001 - an object that went away
            answer = None
        if answer:
            return answer
        time.sleep(0.05)
    if not quiet:
        fail("timed out waiting for " + what)
    return None


def has(accessible, state):
    return accessible.getState().contains(state)


def descendants(root):
    """Every showing object below root, in reading order."""
    for child in root:
        if child is None or not has(child, pyatspi.STATE_SHOWING):
            continue
        yield child
        yield from descendants(child)


def wizard():
    for application in pyatspi.Registry.getDesktop(0):
        if application is None or application.name != APPLICATION:
            continue
        for window in application:
            if window is not None and window.getRole() == pyatspi.ROLE_DIALOG \
                    and window.name == WINDOW:
                return window
    return None


def page_title(window):
    return window.description.split("\n")[0]


def wait_for_page(starts_with, marker=None):
    """The wizard once its description starts so, and (when given) it shows
    a control of role and name marker."""
    def find():
        window = wizard()
        if window is None or not page_title(window).startswith(starts_with):
            return None
        if marker and find_control(window, *marker) is None:
            return None
        return window
    window = poll(find, "the page " + repr(starts_with))
    say("PAGE", page_title(window))
    return window


def find_control(window, role, name):
    for control in descendants(window):
        if control.getRole() == role and control.name == name:
            return control
    return None


def control(window, role, name):
    return poll(lambda: find_control(window, role, name), "the control %r" % name)


def activate(accessible):
    actions = accessible.queryAction()
    for index in range(actions.nActions):
        if actions.getName(index) == "Press":
            if not actions.doAction(index):
                fail("the action of %r was refused" % accessible.name)
            return
    fail("%r has no press action" % accessible.name)


def extents(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def inside(inner, outer):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return ox <= x and oy <= y and x + w <= ox + ow and y + h <= oy + oh


def review(window, screen, reach):
    """Reports the page's focused control and its focusable controls without
    a name; with a screen, a window not wholly on it and every control not
    wholly inside the window. With reach, a control that can take the focus
    counts as inside when focusing it brings it into the window's view."""
    title = page_title(window)
    for item in descendants(window):
        if has(item, pyatspi.STATE_FOCUSED):
            say("FOCUS", item.getRoleName(), item.name)
        if has(item, pyatspi.STATE_FOCUSABLE) and not item.name.strip():
            say("UNNAMED", title, item.getRoleName())
    if not screen:
        return
    box = extents(window)
    say("WINDOW", "%dx%d" % box[2:])
    if not inside(box, (0, 0) + screen):
        say("OUTSIDE", title, "window", "%d,%d %dx%d" % box)
    for item in list(descendants(window)):
        role = item.getRole()
        if role in (pyatspi.ROLE_FILLER, pyatspi.ROLE_SCROLL_BAR, pyatspi.ROLE_SCROLL_PANE) \
                or inside(extents(item), box):
            continue
        if reach and has(item, pyatspi.STATE_FOCUSABLE):
            item.queryComponent().grabFocus()
            if poll(lambda: inside(extents(item), box), "", bound=5, quiet=True):
                continue
        if reach and not has(item, pyatspi.STATE_FOCUSABLE):
            # Text the view scrolls to with its bars.
            continue
        say("OUTSIDE", title, item.getRoleName(), item.name)


def rows_of(window):
    states = {}
    for item in descendants(window):
        if item.getRole() == pyatspi.ROLE_LABEL and item.name in ROWS:
            states[item.name] = item.description
    return states if len(states) == len(ROWS) else None


def main():
    screen = None
    reach = "--reach" in sys.argv
    if "--screen" in sys.argv:
        width, height = sys.argv[sys.argv.index("--screen") + 1].split("x")
        screen = (int(width), int(height))

    welcome = wait_for_page("Thank you for choosing Ombra!",
                            (pyatspi.ROLE_PUSH_BUTTON, "Agree and Continue \u00bb"))
    review(welcome, screen, reach)

    # The licence, read before agreeing to it.
    activate(control(welcome, pyatspi.ROLE_LINK, "End User License Agreement"))
    licence = wait_for_page("End User License Agreement",
                            (pyatspi.ROLE_PUSH_BUTTON, "Agree and Continue \u00bb"))
    review(licence, screen, reach)
    activate(control(licence, pyatspi.ROLE_PUSH_BUTTON, "Agree and Continue \u00bb"))

    # The progress page, once the definitions are asked for (the test
    # holds their answer until it has the rows).
    progress = wait_for_page("We're now installing Ombra",
                             (pyatspi.ROLE_PROGRESS_BAR, "Installation progress"))

    def definitions_in_progress():
        # Each row is a question of its own: the page may change between
        # two of them, so the rows count once two readings agree.
        states = rows_of(progress)
        if states and states["Getting latest definitions"] == "In progress" \
                and rows_of(progress) == states:
            return states
        return None

    states = poll(definitions_in_progress, "the definitions row in progress")
    review(progress, screen, reach)
    bar = control(progress, pyatspi.ROLE_PROGRESS_BAR, "Installation progress").queryValue()
    say("BAR", int(bar.currentValue), int(bar.minimumValue), int(bar.maximumValue))
    say("ROWS", json.dumps(states, sort_keys=True))

    finish = wait_for_page("You're Done!",
                           (pyatspi.ROLE_PUSH_BUTTON, "Continue to Ombra"))
    review(finish, screen, reach)
    activate(control(finish, pyatspi.ROLE_PUSH_BUTTON, "Continue to Ombra"))
    poll(lambda: wizard() is None, "the wizard to close")
    say("DONE")
    return 0


if __name__ == "__main__":
    sys.exit(main())
