// The URL Standard's reading of a table of URLs, as Node's WHATWG `URL` gives it: the oracle the payment
// code's own URL reader is compared against (tests/payments/http/url_test.cpp).
//
// Usage: node url_hosts.mjs <file>
//   <file> holds a JSON array of URL texts. Prints one JSON array, an entry per URL in order:
//   {"ok": true, "protocol": "https:", "hostname": "...", "port": "..."} or {"ok": false}.
import { readFileSync } from "node:fs";

const inputs = JSON.parse(readFileSync(process.argv[2], "utf8"));
const out = inputs.map((text) => {
  try {
    const u = new URL(text);
    return { ok: true, protocol: u.protocol, hostname: u.hostname, port: u.port };
  } catch {
    return { ok: false };
  }
});
process.stdout.write(JSON.stringify(out));
