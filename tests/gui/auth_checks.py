"""The sign-in plugin through the real permission authority in the window: `plugin:auth|status`
from our own page reaches the plugin (an empty token store answers unauthenticated without any
request), and the same command from a page at another address is refused."""

from foreign_page import refused_from_foreign_page


def auth_status_in_window(t, d, own_page, back_to_our_page):
    got = d.eval("return await window.korvane.invoke('plugin:auth|status');")
    assert got == {"status": "unauthenticated"}, got
    keys = d.eval("return Object.keys(await window.korvane.invoke('plugin:auth|restore_session'));")
    assert keys == ["status"], keys
    missing = d.eval("try { await window.korvane.invoke('plugin:auth|get_token'); return 'answered'; }"
                     " catch (e) { return e; }")
    assert missing == "Not authenticated", missing

    refused_from_foreign_page(t, d, own_page, back_to_our_page, "plugin:auth|status", 7)
