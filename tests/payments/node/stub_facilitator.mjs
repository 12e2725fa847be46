// A stub x402 facilitator for the payment tests: POST /verify, POST /settle and GET /supported over
// node:http on 127.0.0.1, for the exact scheme on EIP-155 networks. It checks a payment as a real
// facilitator would (the accepted terms against the quoted ones, the authorization's recipient, value
// and time window, and the EIP-712 signature with viem's verifyTypedData) and keeps a ledger: one file
// per settled authorization (payer address and nonce), created exclusively, so that however many
// settle calls arrive, from however many stubs sharing the folder, an authorization is transferred at
// most once. A repeated verify or settle of a settled authorization is answered as the command line
// tells.
//
// Usage:
//   node stub_facilitator.mjs --ledger DIR [options]
// Options:
//   --port N                  listen on N (default 0: any free port)
//   --token TEXT              require "authorization: Bearer TEXT" (else 401)
//   --network ID              a network it settles; repeatable (default eip155:84532)
//   --repeat-verify ANSWER    verify of a settled authorization: "valid" (default) or "invalid:REASON"
//   --repeat-settle ANSWER    settle of a settled authorization: "success" (default: the recorded transfer
//                             again), "fail:REASON" (success false) or "status:CODE" (that HTTP status)
//   --settle-delay-ms N       wait N ms before answering a settle (after the transfer is recorded)
//   --delivered-delta N       report the delivered amount as the quoted one plus N (may be negative)
//   --settle-network ID       report this network in settlements instead of the requirements' one
//   --no-time-check           skip the validAfter / validBefore window
//   --drop-settle-answers N   the first N settles that transfer close their connection instead of answering
//   --settle-pending N        the first N settles that transfer answer as a facilitator whose wait for the
//                             receipt failed: {"success":false,"errorReason":"settlement_pending","transaction":...}
//
// POST /rpc is a stub chain: an Ethereum JSON-RPC endpoint answering eth_call of the EIP-3009 token's
// `authorizationState(address,bytes32)` from the ledger (a settled authorization is used), as the token
// contract would; any other call is a JSON-RPC error.
// Output: one line "port N" on standard output once it listens. It stops when its standard input
// closes or on SIGTERM. Every call is also appended, one JSON line each, to DIR/calls.log.
//
// Ledger files: DIR/<from>-<nonce>.json (lower case) holding {"transaction","network","amount","payer",
// "settled_at_ms"}; the transaction id is "0x" + SHA-256 of "<from>:<nonce>" in hex.
import { createHash } from 'node:crypto';
import { appendFileSync, closeSync, fsyncSync, mkdirSync, openSync, readFileSync, writeSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { decodeFunctionData, encodeAbiParameters, parseAbi, verifyTypedData } from 'viem';

const TOKEN_ABI = parseAbi(['function authorizationState(address authorizer, bytes32 nonce) view returns (bool)']);

const opts = { port: 0, networks: [], repeatVerify: 'valid', repeatSettle: 'success', settleDelayMs: 0,
  deliveredDelta: 0n, settleNetwork: null, timeCheck: true, token: null, ledger: null, dropSettleAnswers: 0,
  settlePending: 0 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  const next = () => argv[++i];
  if (a === '--ledger') opts.ledger = next();
  else if (a === '--port') opts.port = Number(next());
  else if (a === '--token') opts.token = next();
  else if (a === '--network') opts.networks.push(next());
  else if (a === '--repeat-verify') opts.repeatVerify = next();
  else if (a === '--repeat-settle') opts.repeatSettle = next();
  else if (a === '--settle-delay-ms') opts.settleDelayMs = Number(next());
  else if (a === '--delivered-delta') opts.deliveredDelta = BigInt(next());
  else if (a === '--settle-network') opts.settleNetwork = next();
  else if (a === '--no-time-check') opts.timeCheck = false;
  else if (a === '--drop-settle-answers') opts.dropSettleAnswers = Number(next());
  else if (a === '--settle-pending') opts.settlePending = Number(next());
  else { console.error(`unknown option ${a}`); process.exit(2); }
}
if (!opts.ledger) { console.error('--ledger DIR is required'); process.exit(2); }
if (opts.networks.length === 0) opts.networks.push('eip155:84532');
mkdirSync(opts.ledger, { recursive: true });

const TYPES = {
  TransferWithAuthorization: [
    { name: 'from', type: 'address' }, { name: 'to', type: 'address' }, { name: 'value', type: 'uint256' },
    { name: 'validAfter', type: 'uint256' }, { name: 'validBefore', type: 'uint256' }, { name: 'nonce', type: 'bytes32' },
  ],
};

function log(entry) {
  appendFileSync(join(opts.ledger, 'calls.log'), JSON.stringify({ ...entry, at_ms: Date.now() }) + '\n');
}

function ledgerFile(auth) {
  return join(opts.ledger, `${String(auth.from).toLowerCase()}-${String(auth.nonce).toLowerCase()}.json`);
}

function readLedger(auth) {
  try { return JSON.parse(readFileSync(ledgerFile(auth), 'utf8')); } catch { return null; }
}

const sameTerms = (a, r) => ['scheme', 'network', 'amount', 'asset', 'payTo', 'maxTimeoutSeconds']
  .every((k) => a?.[k] === r?.[k]) && JSON.stringify(a?.extra ?? null) === JSON.stringify(r?.extra ?? null);

// The reason a payment is not valid for the requirements, or null.
async function check(payload, req) {
  if (req?.scheme !== 'exact' || !opts.networks.includes(req?.network)) return 'unsupported_scheme';
  if (!sameTerms(payload?.accepted, req)) return 'payload_requirements_mismatch';
  const auth = payload?.payload?.authorization;
  const signature = payload?.payload?.signature;
  if (!auth || typeof signature !== 'string') return 'invalid_payload';
  if (String(auth.to).toLowerCase() !== String(req.payTo).toLowerCase()) return 'invalid_exact_evm_payload_recipient_mismatch';
  let value, after, before;
  try { value = BigInt(auth.value); after = BigInt(auth.validAfter); before = BigInt(auth.validBefore); } catch { return 'invalid_payload'; }
  if (value !== BigInt(req.amount)) return 'wrong_amount';
  const now = BigInt(Math.floor(Date.now() / 1000));
  if (opts.timeCheck && (now < after || now >= before)) return 'expired_requirements';
  const chainId = Number(req.network.split(':')[1]);
  const domain = { name: req.extra?.name, version: req.extra?.version, chainId, verifyingContract: req.asset };
  const message = { from: auth.from, to: auth.to, value, validAfter: after, validBefore: before, nonce: auth.nonce };
  let ok = false;
  try {
    ok = await verifyTypedData({ address: auth.from, domain, types: TYPES, primaryType: 'TransferWithAuthorization', message, signature });
  } catch { ok = false; }
  return ok ? null : 'invalid_exact_evm_payload_signature';
}

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function rpc(res, raw) {
  let call;
  try { call = JSON.parse(raw); } catch { return reply(res, 200, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'parse error' } }); }
  const fail = (message) => reply(res, 200, { jsonrpc: '2.0', id: call?.id ?? null, error: { code: -32602, message } });
  if (call?.jsonrpc !== '2.0' || call?.method !== 'eth_call' || !Array.isArray(call?.params)) return fail('only eth_call is served');
  let decoded;
  try { decoded = decodeFunctionData({ abi: TOKEN_ABI, data: call.params[0]?.data }); } catch (e) { return fail(`not authorizationState: ${e.shortMessage ?? e}`); }
  const [authorizer, nonce] = decoded.args;
  const used = readLedger({ from: authorizer, nonce }) !== null;
  log({ path: '/rpc', to: call.params[0]?.to, authorizer, nonce, used });
  return reply(res, 200, { jsonrpc: '2.0', id: call.id, result: encodeAbiParameters([{ type: 'bool' }], [used]) });
}

async function handle(req, res, raw) {
  if (req.method === 'POST' && req.url === '/rpc') return rpc(res, raw);
  if (opts.token !== null && req.headers.authorization !== `Bearer ${opts.token}`) return reply(res, 401, { error: 'unauthorized' });
  if (req.method === 'GET' && req.url === '/supported') {
    return reply(res, 200, { kinds: opts.networks.map((network) => ({ x402Version: 2, scheme: 'exact', network })) });
  }
  if (req.method !== 'POST' || (req.url !== '/verify' && req.url !== '/settle')) return reply(res, 404, { error: 'not found' });
  let body;
  try { body = JSON.parse(raw); } catch { return reply(res, 400, { error: 'invalid json' }); }
  if (body.x402Version !== 2) return reply(res, 400, { error: 'unsupported x402Version' });
  const payload = body.paymentPayload;
  const requirements = body.paymentRequirements;
  const auth = payload?.payload?.authorization;
  const reason = await check(payload, requirements);
  const settled = auth ? readLedger(auth) : null;

  if (req.url === '/verify') {
    if (reason) { log({ path: '/verify', outcome: 'invalid', reason }); return reply(res, 200, { isValid: false, invalidReason: reason }); }
    if (settled && opts.repeatVerify !== 'valid') {
      const r = opts.repeatVerify.replace(/^invalid:/, '');
      log({ path: '/verify', outcome: 'repeat', reason: r });
      return reply(res, 200, { isValid: false, invalidReason: r, payer: auth.from });
    }
    log({ path: '/verify', outcome: settled ? 'repeat-valid' : 'valid' });
    return reply(res, 200, { isValid: true, payer: auth.from });
  }

  const network = opts.settleNetwork ?? requirements.network;
  if (reason) {
    log({ path: '/settle', outcome: 'refused', reason });
    return reply(res, 200, { success: false, errorReason: reason, transaction: '', network });
  }
  const transaction = '0x' + createHash('sha256').update(`${String(auth.from).toLowerCase()}:${String(auth.nonce).toLowerCase()}`).digest('hex');
  const amount = (BigInt(requirements.amount) + opts.deliveredDelta).toString();
  let fd = null;
  try { fd = openSync(ledgerFile(auth), 'wx'); } catch (e) { if (e.code !== 'EEXIST') throw e; }
  if (fd === null) {
    const prior = readLedger(auth);
    log({ path: '/settle', outcome: 'repeat', transaction: prior?.transaction });
    if (opts.repeatSettle.startsWith('status:')) return reply(res, Number(opts.repeatSettle.slice(7)), { error: 'already settled' });
    if (opts.repeatSettle.startsWith('fail:')) {
      return reply(res, 200, { success: false, errorReason: opts.repeatSettle.slice(5), transaction: '', network });
    }
    return reply(res, 200, { success: true, payer: auth.from, transaction: prior?.transaction ?? transaction, network: prior?.network ?? network, amount: prior?.amount ?? amount });
  }
  writeSync(fd, JSON.stringify({ transaction, network, amount, payer: auth.from, settled_at_ms: Date.now() }));
  fsyncSync(fd);
  closeSync(fd);
  log({ path: '/settle', outcome: 'transferred', transaction });
  if (opts.settleDelayMs > 0) await sleep(opts.settleDelayMs);
  if (opts.dropSettleAnswers > 0) {
    opts.dropSettleAnswers -= 1;
    log({ path: '/settle', outcome: 'answer dropped', transaction });
    return req.socket.destroy();
  }
  if (opts.settlePending > 0) {
    opts.settlePending -= 1;
    log({ path: '/settle', outcome: 'answered pending', transaction });
    return reply(res, 200, { success: false, errorReason: 'settlement_pending', transaction, network });
  }
  return reply(res, 200, { success: true, payer: auth.from, transaction, network, amount });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    handle(req, res, Buffer.concat(chunks).toString('utf8')).catch((e) => reply(res, 500, { error: String(e?.message ?? e) }));
  });
});
server.listen(opts.port, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
const stop = () => { server.close(); process.exit(0); };
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
