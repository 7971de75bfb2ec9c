"""The annotation commands through the headless runner, signed in with an access token that the
runner reads from a file at every call (removing the file signs out): save, conflict, load, list,
printer profiles, the export with consent false then true, and the sign-in text afterwards."""
import argparse
import base64
import hashlib
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import Harness  # noqa: E402

SIGN_IN = "Sign in to annotate recordings"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(iss, sub):
    claims = json.dumps({"iss": iss, "sub": sub, "exp": 1}).encode()  # long expired: not checked
    return "eyJhbGciOiJSUzI1NiJ9." + b64url(claims) + ".c2lnbmF0dXJl"


SOURCE = {"kind": "moonraker", "printerId": "p1", "recordingId": "42", "version": "3", "title": "Benchy",
          "sha256": None}
REVIEW = {"verdict": "defect", "duration": 600.0,
          "defects": [{"start": 12.25, "end": 30.0, "kind": "stringing", "point": {"time": 20.5, "x": 0.5, "y": 0.25}}],
          "note": "слой / сдвиг", "printerModel": "P1S", "material": "PLA", "camera": "top",
          "cameraPosition": {"xPercent": 50.0, "yPercent": 25.0}}
PROFILE = {"printerModel": "P1S", "camera": "top", "cameraPosition": {"xPercent": 10.0, "yPercent": 90.0}}


def recording_key():
    text = json.dumps(["moonraker", "p1", "42", "3"], separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()


# The document of revision 2 of REVIEW: keys in ascending order at every level.
GOLDEN = {
    "annotation": {
        "camera": "top",
        "cameraPosition": {"xPercent": 50.0, "yPercent": 25.0},
        "defects": [{"end": 30.0, "kind": "stringing", "point": {"time": 20.5, "x": 0.5, "y": 0.25}, "start": 12.25}],
        "duration": 600.0,
        "material": "PLA",
        "note": "слой / сдвиг",
        "printerModel": "P1S",
        "verdict": "defect",
    },
    "consent": {"affirmed": True, "scope": "selected recording and annotation for Velquist model training",
                "version": "1"},
    "instructions": "Attach the matching video. Verify its hash and time mapping before dataset admission. "
                    "Split train/eval by recording and printer, not neighboring frames.",
    "mediaSha256": None,
    "pointBasis": "video_frame_fraction_top_left",
    "recordingKey": recording_key(),
    "requiresMediaVerification": True,
    "revision": 2,
    "schema": "velquist.contribution.v1",
    "sourceKind": "moonraker",
    "status": "pending_review",
    "timebase": "video_seconds",
}


def same_in_order(got, want, where="$"):
    """Equal values, and objects with their keys in the same order."""
    if isinstance(want, dict):
        assert isinstance(got, dict), f"{where}: {got!r}"
        assert list(got) == list(want), f"{where}: keys {list(got)} != {list(want)}"
        for k in want:
            same_in_order(got[k], want[k], f"{where}.{k}")
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), f"{where}: {got!r}"
        for i, (g, w) in enumerate(zip(got, want)):
            same_in_order(g, w, f"{where}[{i}]")
    else:
        assert got == want and type(got) is type(want) or (isinstance(want, float) and got == want), \
            f"{where}: {got!r} != {want!r}"


def expect(h, cmd, args, kind, value=None):
    got_kind, got = h.outcome(h.call(cmd, args))
    assert got_kind == kind, f"{cmd}: {got_kind} {got!r}"
    if value is not None:
        assert got == value, f"{cmd}: {got!r} != {value!r}"
    return got


def revision_files(root):
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return sorted(found)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="korvane-labels-")
    try:
        home = os.path.join(root, "home")
        os.makedirs(home)
        token_file = os.path.join(root, "token")
        with open(token_file, "w") as f:
            f.write(token("https://id.korvane.test/application/o/hub/", "42"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = home
        store = os.path.join(home, ".config/tech.korvane.hub/velquist-labels")
        h = Harness([args.harness, "--labels-token-file", token_file], env)
        try:
            run(h, store, token_file)
        finally:
            code = h.close(30)
        assert code == 0, f"runner exit code {code}"
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("labels through the runner: ok")
    return 0


def run(h, store, token_file):
    # Nothing saved yet, and nothing on disk.
    expect(h, "velquist_labels_list", {}, "ok", [])
    expect(h, "velquist_labels_load", {"source": SOURCE}, "ok", None)
    assert not os.path.exists(store)

    first = expect(h, "velquist_labels_save", {"source": SOURCE, "review": REVIEW, "expectedRevision": 0}, "ok")
    assert list(first) == ["schema", "source", "review", "revision", "updatedMs"], list(first)
    assert first["revision"] == 1 and first["source"] == SOURCE, first
    same_in_order(first["review"], REVIEW)
    # A second window that still has revision 0 open gets the conflict text.
    expect(h, "velquist_labels_save", {"source": SOURCE, "review": REVIEW, "expectedRevision": 0}, "error",
           "CONFLICT: annotation changed; reopen to load the saved version")
    second = expect(h, "velquist_labels_save", {"source": SOURCE, "review": REVIEW, "expectedRevision": 1}, "ok")
    assert second["revision"] == 2, second
    loaded = expect(h, "velquist_labels_load", {"source": SOURCE}, "ok")
    same_in_order(loaded, second)
    listed = expect(h, "velquist_labels_list", {}, "ok")
    assert len(listed) == 1, listed
    same_in_order(listed[0], second)
    files = revision_files(store)
    assert [os.path.basename(f) for f in files] == ["00000000000000000001.json", "00000000000000000002.json"], files

    # Printer profiles.
    expect(h, "velquist_labels_profile_load", {"printerId": "p1"}, "ok", None)
    saved = expect(h, "velquist_labels_profile_save", {"printerId": "p1", "profile": PROFILE, "expectedRevision": 0},
                   "ok")
    assert saved["revision"] == 1, saved
    same_in_order(saved["profile"], PROFILE)
    expect(h, "velquist_labels_profile_save", {"printerId": "p1", "profile": PROFILE, "expectedRevision": 0}, "error",
           "CONFLICT: printer profile changed; reopen the recording")
    same_in_order(expect(h, "velquist_labels_profile_load", {"printerId": "p1"}, "ok"), saved)

    # The export: only for the open revision, only with consent.
    export = {"source": SOURCE, "expectedRevision": 2, "consent": False}
    expect(h, "velquist_labels_export", export, "error", "Explicit permission to share this recording is required")
    expect(h, "velquist_labels_export", dict(export, expectedRevision=1), "error",
           "CONFLICT: annotation changed; reopen before exporting")
    document = expect(h, "velquist_labels_export", dict(export, consent=True), "ok")
    same_in_order(document, GOLDEN)
    same_in_order(expect(h, "velquist_labels_export", dict(export, consent=True), "ok"), GOLDEN)

    # An argument that does not read is answered before the sign-in is looked at.
    expect(h, "velquist_labels_save", {"source": SOURCE, "review": REVIEW, "expectedRevision": -1}, "error")
    # An integer argument is written without sign: -0 is refused too.
    minus_zero = h.send("velquist_labels_save", args_text='{"source":' + json.dumps(SOURCE) + ',"review":' +
                        json.dumps(REVIEW) + ',"expectedRevision":-0}')
    assert h.result(minus_zero) == ("error", "invalid args `expectedRevision` for command `velquist_labels_save`: "
                                             "invalid type: floating point `-0.0`, expected u64"), h.result(minus_zero)

    # Replies and the export carry the store's own number text, byte for byte.
    tiny = {"kind": "moonraker", "printerId": "p1", "recordingId": "tiny", "version": "1", "title": "", "sha256": None}
    tiny_review = dict(REVIEW, duration=0.00001, defects=[{"start": 1e-7, "end": 0.00001, "kind": "blob"}],
                       cameraPosition={"xPercent": 1e-7, "yPercent": 100.0})
    numbers = '"duration":0.00001,"defects":[{"start":1e-7,"end":0.00001,"kind":"blob"}]'
    reply = h.reply_text(h.send("velquist_labels_save", {"source": tiny, "review": tiny_review,
                                                         "expectedRevision": 0}))
    assert numbers in reply and '"cameraPosition":{"xPercent":1e-7,"yPercent":100.0}' in reply, reply
    assert '"note":"слой / сдвиг"' in reply, reply
    reply = h.reply_text(h.send("velquist_labels_load", {"source": tiny}))
    assert numbers in reply, reply
    reply = h.reply_text(h.send("velquist_labels_export", {"source": tiny, "expectedRevision": 1, "consent": True}))
    assert '"defects":[{"end":0.00001,"kind":"blob","start":1e-7}],"duration":0.00001' in reply, reply

    # Another account (same subject, another issuer) sees nothing of this one.
    with open(token_file, "w") as f:
        f.write(token("https://other.korvane.test/", "42"))
    expect(h, "velquist_labels_list", {}, "ok", [])
    with open(token_file, "w") as f:
        f.write("no-dots")
    expect(h, "velquist_labels_list", {}, "error", "Invalid session")

    # Signed out: every command answers the sign-in text and nothing changes on disk.
    os.unlink(token_file)
    before = revision_files(store)
    for cmd, cmd_args in [
        ("velquist_labels_list", {}),
        ("velquist_labels_load", {"source": SOURCE}),
        ("velquist_labels_save", {"source": SOURCE, "review": REVIEW, "expectedRevision": 2}),
        ("velquist_labels_export", dict(export, consent=True)),
        ("velquist_labels_profile_load", {"printerId": "p1"}),
        ("velquist_labels_profile_save", {"printerId": "p1", "profile": PROFILE, "expectedRevision": 1}),
    ]:
        expect(h, cmd, cmd_args, "error", SIGN_IN)
    kind, text = h.outcome(h.call("velquist_labels_load", {}))
    assert (kind, text) == ("error", "invalid args `source` for command `velquist_labels_load`: "
                                     "command velquist_labels_load missing required key source"), text
    assert revision_files(store) == before


if __name__ == "__main__":
    sys.exit(main())
