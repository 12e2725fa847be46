// The paid HTTP server of the payment tests: express with the x402 payment middleware on 127.0.0.1.
// GET /free answers "free" to anyone; GET /paid demands an exact payment of 0.01 USDC (the package's
// default token of the network, 10000 atomic units) to --pay-to and answers "paid content" once the
// facilitator at --facilitator has verified and settled it.
//
// Usage: node paid_server.mjs --facilitator URL --pay-to ADDRESS [--network ID (default eip155:84532)]
// Output: one line "port N" on standard output once it listens. It stops when its standard input
// closes or on SIGTERM.
import express from 'express';
import { paymentMiddleware, x402ResourceServer } from '@x402/express';
import { HTTPFacilitatorClient } from '@x402/core/server';
import { ExactEvmScheme } from '@x402/evm/exact/server';

const argv = process.argv.slice(2);
const opt = (name) => {
  const i = argv.indexOf(name);
  if (i < 0 || i + 1 >= argv.length) throw new Error(`missing ${name}`);
  return argv[i + 1];
};
const facilitator = new HTTPFacilitatorClient({ url: opt('--facilitator') });
const payTo = opt('--pay-to');
const network = argv.includes('--network') ? opt('--network') : 'eip155:84532';

const server = new x402ResourceServer(facilitator).register(network, new ExactEvmScheme());
const app = express();
app.use(paymentMiddleware({
  'GET /paid': { accepts: { scheme: 'exact', price: '$0.01', network, payTo, maxTimeoutSeconds: 60 },
                 description: 'paid content' },
}, server));
app.get('/free', (_req, res) => res.type('text/plain').send('free'));
app.get('/paid', (_req, res) => res.type('text/plain').send('paid content'));

const listener = app.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${listener.address().port}\n`);
});
const stop = () => { listener.close(); process.exit(0); };
process.stdin.on('end', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
