// Builds and signs the XRP Payment that the exact-XRPL scheme's intent asks a wallet for, with xrpl.js,
// offline (fixed fee, sequence and last ledger), and decodes the signed blob again.
//
//   node xrpl_tx.mjs <intent.json>
//
// Prints one JSON line: {"tx_blob": <hex>, "account": <address>, "decoded": <the blob's fields>}.
import { readFileSync } from 'node:fs';
import { Wallet, decode } from 'xrpl';

const intent = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const wallet = Wallet.fromEntropy(new Uint8Array(16).fill(7));
const tx = {
  TransactionType: 'Payment',
  Account: wallet.address,
  Destination: intent.pay_to,
  Amount: intent.amount,
  InvoiceID: intent.invoice_id,
  Fee: '12',
  Sequence: 1,
  LastLedgerSequence: 1000,
  Flags: 0,
};
if (intent.destination_tag !== null) tx.DestinationTag = intent.destination_tag;
if (intent.source_tag !== null) tx.SourceTag = intent.source_tag;
const signed = wallet.sign(tx);
console.log(JSON.stringify({ tx_blob: signed.tx_blob, account: wallet.address, decoded: decode(signed.tx_blob) }));
