// Prints the EVM package's own table of default assets (the token contracts it pays with and their
// EIP-712 signing domains), so the C++ test can hold the built-in asset registry against it.
//
//   node default_assets.mjs <ignored input>
//
// Prints one JSON line: {"<CAIP-2 network>": [{"asset", "name", "version", "decimals"}, ...], ...}.
import { DEFAULT_ASSETS } from '@x402/evm';

const out = {};
for (const [network, rows] of Object.entries(DEFAULT_ASSETS)) {
  const list = Array.isArray(rows) ? rows : [rows];
  out[network] = list.map((r) => ({ asset: r.asset, name: r.name, version: r.version, decimals: r.decimals }));
}
console.log(JSON.stringify(out));
