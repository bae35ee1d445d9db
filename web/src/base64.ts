// Base64 of UTF-8 text and bytes, for bodies that cross the host's HTTP client.

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  // Chunked so that a large body does not overflow the argument list.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function textToBase64(text: string): string {
  return bytesToBase64(new TextEncoder().encode(text));
}

/** Decodes base64 (standard or URL alphabet, padded or not) into UTF-8 text; throws on bad input. */
export function base64ToText(text: string): string {
  let standard = text.replace(/-/g, "+").replace(/_/g, "/");
  while (standard.length % 4 !== 0) standard += "=";
  return new TextDecoder("utf-8", { fatal: true }).decode(base64ToBytes(standard));
}
