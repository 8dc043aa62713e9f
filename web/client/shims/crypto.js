// Node's crypto for a page bundle (quayline-client/esbuild): what an offline
// login needs (an MD5 digest for the player's id, random bytes). Everything
// else belongs to online login and signed chat, which a page cannot do: those
// functions exist and throw a clear error when called.
import { md5 } from "js-md5";
import { Buffer } from "buffer";

function unavailable(name) {
  return () => {
    throw new Error(
      `crypto.${name} is not available in a page: it serves online login or signed chat, which need a game account`,
    );
  };
}

export function createHash(algorithm) {
  if (String(algorithm).toLowerCase() !== "md5") unavailable(`createHash("${algorithm}")`)();
  const hash = md5.create();
  return {
    update(data, encoding) {
      hash.update(typeof data === "string" ? Buffer.from(data, encoding) : data);
      return this;
    },
    digest(encoding) {
      const digest = Buffer.from(hash.arrayBuffer());
      return encoding ? digest.toString(encoding) : digest;
    },
  };
}

export function randomBytes(size, callback) {
  const bytes = Buffer.alloc(size);
  for (let offset = 0; offset < size; offset += 65536) {
    globalThis.crypto.getRandomValues(bytes.subarray(offset, Math.min(size, offset + 65536)));
  }
  if (!callback) return bytes;
  queueMicrotask(() => callback(null, bytes));
}

export const randomUUID = () => globalThis.crypto.randomUUID();
export const createHmac = unavailable("createHmac");
export const createSign = unavailable("createSign");
export const createVerify = unavailable("createVerify");
export const sign = unavailable("sign");
export const verify = unavailable("verify");
export const createPublicKey = unavailable("createPublicKey");
export const createPrivateKey = unavailable("createPrivateKey");
export const publicEncrypt = unavailable("publicEncrypt");
export const privateDecrypt = unavailable("privateDecrypt");
export const createCipheriv = unavailable("createCipheriv");
export const createDecipheriv = unavailable("createDecipheriv");
export const generateKeyPairSync = unavailable("generateKeyPairSync");

export default {
  createHash,
  randomBytes,
  randomUUID,
  createHmac,
  createSign,
  createVerify,
  sign,
  verify,
  createPublicKey,
  createPrivateKey,
  publicEncrypt,
  privateDecrypt,
  createCipheriv,
  createDecipheriv,
  generateKeyPairSync,
};
