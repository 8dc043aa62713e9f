// Reading the bridge's JSON answers, capped: the bridge's answers are a few
// dozen bytes, and anything longer is not the bridge.
export const replyLimit = 16 * 1024;

// The answer's JSON object, or null when it is too long or not a JSON object.
export async function readReply(response) {
  const declared = Number(response.headers.get("content-length"));
  if (declared > replyLimit) {
    await response.body?.cancel().catch(() => {});
    return null;
  }
  const chunks = [];
  let size = 0;
  if (response.body) {
    const reader = response.body.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > replyLimit) {
        await reader.cancel().catch(() => {});
        return null;
      }
      chunks.push(value);
    }
  }
  const bytes = new Uint8Array(size);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.byteLength;
  }
  try {
    const body = JSON.parse(new TextDecoder().decode(bytes));
    return body !== null && typeof body === "object" ? body : null;
  } catch {
    return null;
  }
}
