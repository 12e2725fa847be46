// Hashes and signs the EIP-712 typed data that the exact-EVM scheme hands a wallet, with two
// independent libraries, so the C++ test can hold our document against what real wallets compute.
//
//   node typed_data_check.mjs <typed-data.json> <private key hex>
//
// Prints one JSON line: the ethers and viem digests, the hash of the primary type's type string, the
// viem account's address, its signature and the address recovered from it.
import { readFileSync } from 'node:fs';
import { TypedDataEncoder, keccak256, toUtf8Bytes } from 'ethers';
import { hashTypedData, recoverTypedDataAddress } from 'viem';
import { privateKeyToAccount } from 'viem/accounts';

const [file, key] = process.argv.slice(2);
const td = JSON.parse(readFileSync(file, 'utf8'));
const { EIP712Domain, ...types } = td.types;

// The uint256 members travel as decimal strings; the libraries take them as integers, as a wallet
// reading the JSON would.
const message = { ...td.message };
for (const f of types[td.primaryType]) {
  if (f.type.startsWith('uint')) message[f.name] = BigInt(message[f.name]);
}

const ethersHash = TypedDataEncoder.hash(td.domain, types, message);
const typeString = TypedDataEncoder.from(types).encodeType(td.primaryType);
const viemArgs = { domain: td.domain, types: td.types, primaryType: td.primaryType, message };
const viemHash = hashTypedData(viemArgs);
const account = privateKeyToAccount(key);
const signature = await account.signTypedData(viemArgs);
const recovered = await recoverTypedDataAddress({ ...viemArgs, signature });

console.log(JSON.stringify({
  ethers_hash: ethersHash,
  viem_hash: viemHash,
  type_string: typeString,
  type_hash: keccak256(toUtf8Bytes(typeString)),
  eip712_domain_fields: EIP712Domain.map((f) => f.name),
  address: account.address,
  signature,
  recovered,
}));
