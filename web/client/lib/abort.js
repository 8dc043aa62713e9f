// The few pieces of AbortSignal that not every runtime the kit supports has.

// A signal that aborts with the first of several (AbortSignal.any where it exists).
export function anySignal(signals) {
  const list = signals.filter(Boolean);
  if (list.length === 1) return list[0];
  if (typeof AbortSignal.any === "function") return AbortSignal.any(list);
  const controller = new AbortController();
  for (const signal of list) {
    if (signal.aborted) {
      controller.abort(signal.reason);
      break;
    }
    signal.addEventListener("abort", () => controller.abort(signal.reason), { once: true });
  }
  return controller.signal;
}

export function abortReason(signal) {
  return signal?.reason ?? new DOMException("This operation was aborted", "AbortError");
}

// A signal that aborts after timeoutMs with a TimeoutError saying `what`, and
// the function that disarms it.
export function timeoutSignal(timeoutMs, what) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException(what, "TimeoutError")), timeoutMs);
  return { signal: controller.signal, clear: () => clearTimeout(timer) };
}
