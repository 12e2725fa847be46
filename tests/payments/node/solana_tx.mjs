// Builds the Solana transfer that the exact-SVM scheme's intent asks a wallet for, with @solana/kit:
// an SPL TransferChecked from the payer's token account to the recipient's (plus a memo when the intent
// has one), the facilitator as fee payer, partially signed by the payer, as base64 wire bytes.
//
//   node solana_tx.mjs <intent.json>
//
// Prints one JSON line: {"transaction": <base64>, "payer": <address>, "signatures": <count>}.
import { readFileSync } from 'node:fs';
import {
  address, appendTransactionMessageInstructions, compileTransaction, createKeyPairSignerFromPrivateKeyBytes,
  createTransactionMessage, getAddressEncoder, getBase64EncodedWireTransaction, getProgramDerivedAddress,
  partiallySignTransaction, pipe, setTransactionMessageFeePayer, setTransactionMessageLifetimeUsingBlockhash,
  AccountRole,
} from '@solana/kit';

const intent = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const TOKEN = address('TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA');
const ATA = address('ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL');
const MEMO = address('MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr');

const payer = await createKeyPairSignerFromPrivateKeyBytes(new Uint8Array(32).fill(7));
const mint = address(intent.mint);
const enc = getAddressEncoder();
const ata = async (owner) =>
  (await getProgramDerivedAddress({ programAddress: ATA, seeds: [enc.encode(owner), enc.encode(TOKEN), enc.encode(mint)] }))[0];

// TransferChecked: tag 12, amount u64 LE, decimals.
const data = new Uint8Array(10);
data[0] = 12;
new DataView(data.buffer).setBigUint64(1, BigInt(intent.amount), true);
data[9] = 6;
const instructions = [{
  programAddress: TOKEN,
  accounts: [
    { address: await ata(payer.address), role: AccountRole.WRITABLE },
    { address: mint, role: AccountRole.READONLY },
    { address: await ata(address(intent.pay_to)), role: AccountRole.WRITABLE },
    { address: payer.address, role: AccountRole.READONLY_SIGNER },
  ],
  data,
}];
if (intent.memo !== null) instructions.push({ programAddress: MEMO, accounts: [], data: new TextEncoder().encode(intent.memo) });

const message = pipe(
  createTransactionMessage({ version: 0 }),
  (m) => setTransactionMessageFeePayer(address(intent.fee_payer), m),
  (m) => setTransactionMessageLifetimeUsingBlockhash(
    { blockhash: 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v', lastValidBlockHeight: 1000n }, m),
  (m) => appendTransactionMessageInstructions(instructions, m),
);
const tx = await partiallySignTransaction([payer.keyPair], compileTransaction(message));
console.log(JSON.stringify({
  transaction: getBase64EncodedWireTransaction(tx),
  payer: payer.address,
  signatures: Object.keys(tx.signatures).length,
}));
