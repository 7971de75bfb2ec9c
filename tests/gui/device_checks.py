"""The device plugin in the real window: a setting stored from the page survives a restart of the
program, and the computer-name command answers the tool's failure on this machine, where no
`scutil` exists."""

import json
import os
import shutil

KEY = "e2e.device.setting"
VALUE = {"theme": "dark", "список": [1, 2.5, "три"], "none": None, "nested": {"on": True}}


def _settings_file(home):
    return os.path.join(home, ".config/tech.korvane.hub/settings.json")


def _get(d):
    # The value and its key order as the page sees them (the driver's answer may reorder members).
    return d.eval("const v = await window.korvane.invoke('plugin:device|settings_get', {key: '%s'});"
                  "return [v, v && typeof v === 'object' ? Object.keys(v) : null];" % KEY)


def settings_set_in_page(d, home):
    got = d.eval("return await window.korvane.invoke('plugin:device|settings_set', {key: '%s', value: %s});"
                 % (KEY, json.dumps(VALUE, ensure_ascii=False)))
    assert got is None, got
    value, order = _get(d)
    assert value == VALUE and order == list(VALUE), (value, order)
    with open(_settings_file(home), encoding="utf-8") as f:
        assert json.load(f)[KEY] == VALUE
    never = d.eval("return await window.korvane.invoke('plugin:device|settings_get', {key: 'never set'});")
    assert never is None, never


def settings_after_restart(d, home):
    value, order = _get(d)
    assert value == VALUE and order == list(VALUE), (value, order)
    assert os.path.exists(_settings_file(home))


def pc_name_in_page(d):
    if shutil.which("scutil"):
        print("     skip: this machine has a scutil on the search path", flush=True)
        return
    got = d.eval("try { return {ok: await window.korvane.invoke('plugin:device|pc_name')}; }"
                 " catch (e) { return {error: String(e)}; }")
    assert got == {"error": "Failed to run scutil: No such file or directory"}, got
