"""The VPN plugin through the real permission authority in the window: `plugin:vpn|vpn_status`
from our own page reaches the plugin (no tunnel: "Disconnected"), the read-only commands answer
a clean home's record, and the same command from a page at another address is refused."""

from foreign_page import refused_from_foreign_page


def vpn_status_in_window(t, d, own_page, back_to_our_page):
    got = d.eval("try { return {ok: await window.korvane.invoke('plugin:vpn|vpn_status')}; }"
                 " catch (e) { return {error: String(e)}; }")
    assert got == {"ok": "Disconnected"}, got
    # Member order as the page sees it.
    keys = d.eval("return Object.keys(await window.korvane.invoke('plugin:vpn|vpn_check_keys_sync'));")
    assert keys == ["in_sync", "local_key", "server_key"], keys
    missing = d.eval("try { await window.korvane.invoke('plugin:vpn|vpn_quick_connect'); return 'answered'; }"
                     " catch (e) { return e; }")
    assert missing == "No access token available. Please log in first.", missing

    refused_from_foreign_page(t, d, own_page, back_to_our_page, "plugin:vpn|vpn_status", 8)
