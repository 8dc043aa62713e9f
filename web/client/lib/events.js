// The events the kit dispatches. Where a global is missing (Node before 19 has
// no CustomEvent), an Event that carries the one field of its init the kit uses.
const eventCarrying = (field) =>
  class extends Event {
    constructor(type, init = {}) {
      super(type);
      this[field] = init[field];
    }
  };
export const DetailEvent = globalThis.CustomEvent ?? eventCarrying("detail");
export const RelayMessageEvent = globalThis.MessageEvent ?? eventCarrying("data");

// A Bridge's "change": event.status is the new status.
export class StatusEvent extends Event {
  constructor(status) {
    super("change");
    this.status = status;
  }
}
