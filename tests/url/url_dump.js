// Reads one URL per line on standard input and prints, per line, one JSON object with the fields
// of its WHATWG URL object, or ok:false when new URL() throws. The C++ twin is url_dump.cpp.
'use strict';
const fs = require('fs');

const lines = fs.readFileSync(0, 'utf8').split('\n');
if (lines[lines.length - 1] === '') lines.pop();
for (const line of lines) {
  let out;
  try {
    const u = new URL(line);
    out = {
      ok: true,
      href: u.href,
      host: u.host,
      hostname: u.hostname,
      port: u.port,
      pathname: u.pathname,
      search: u.search,
      hash: u.hash,
    };
  } catch (e) {
    out = { ok: false, error: e.message };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}
