// A stand-in for `window.quistal` with the shell's contract: commands answer from handlers the
// test registers (an unknown command is rejected like the shell does), events and drag-and-drop
// are emitted by the test, and dialogs answer what the test queued.

import type {
  BridgeEvent,
  DragDropEvent,
  MessageDialogOptions,
  OpenDialogOptions,
  QuistalBridge,
  Unlisten,
} from '../api/bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export interface RecordedCall {
  command: string;
  /** Exactly what the page passed: undefined when it sent no argument object. */
  args: Record<string, unknown> | undefined;
}

export class FakeBridge implements QuistalBridge {
  readonly calls: RecordedCall[] = [];
  readonly openRequests: OpenDialogOptions[] = [];
  readonly openAnswers: (string | string[] | null)[] = [];
  readonly confirmRequests: { message: string; options: MessageDialogOptions }[] = [];
  confirmAnswer = true;
  readonly messages: { message: string; options: MessageDialogOptions }[] = [];
  readonly clipboardWrites: string[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(event: BridgeEvent) => void>>();
  private readonly dragDropHandlers = new Set<(event: DragDropEvent) => void>();

  /** Answers `command` with what `handler` returns (a value, a promise, or a thrown text). */
  on(command: string, handler: Handler | unknown): this {
    this.handlers.set(
      command,
      typeof handler === 'function' ? (handler as Handler) : () => structuredClone(handler),
    );
    return this;
  }

  invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    if (!handler) {
      return Promise.reject(`Command ${command} not found`);
    }
    try {
      return Promise.resolve(handler(args ?? {}));
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  /** The argument objects sent with `command`, oldest first. */
  argsOf(command: string): (Record<string, unknown> | undefined)[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  countOf(command: string): number {
    return this.argsOf(command).length;
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  clearCalls(): void {
    this.calls.length = 0;
  }

  listen(channel: string, handler: (event: BridgeEvent) => void): Promise<Unlisten> {
    const set = this.listeners.get(channel) ?? new Set();
    set.add(handler);
    this.listeners.set(channel, set);
    return Promise.resolve(() => {
      set.delete(handler);
    });
  }

  listenerCount(channel: string): number {
    return this.listeners.get(channel)?.size ?? 0;
  }

  emit(channel: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(channel) ?? [])]) {
      handler({ event: channel, payload: structuredClone(payload) });
    }
  }

  readonly dialog = {
    open: (options: OpenDialogOptions): Promise<string | string[] | null> => {
      this.openRequests.push(options);
      return Promise.resolve(this.openAnswers.length > 0 ? this.openAnswers.shift()! : null);
    },
    confirm: (message: string, options: MessageDialogOptions): Promise<boolean> => {
      this.confirmRequests.push({ message, options });
      return Promise.resolve(this.confirmAnswer);
    },
    message: (message: string, options: MessageDialogOptions): Promise<void> => {
      this.messages.push({ message, options });
      return Promise.resolve();
    },
  };

  onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
    this.dragDropHandlers.add(handler);
    return Promise.resolve(() => {
      this.dragDropHandlers.delete(handler);
    });
  }

  dragDropListenerCount(): number {
    return this.dragDropHandlers.size;
  }

  dragDrop(event: DragDropEvent): void {
    for (const handler of [...this.dragDropHandlers]) {
      handler(event);
    }
  }

  fileSrc(path: string): string {
    return `asset://localhost/${encodeURIComponent(path)}`;
  }

  readonly clipboard = {
    writeText: (text: string): Promise<void> => {
      this.clipboardWrites.push(text);
      return Promise.resolve();
    },
  };
}

export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge();
  window.quistal = bridge;
  return bridge;
}

export function removeFakeBridge(): void {
  delete window.quistal;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

/** A promise the test settles when it chooses, to order answers. */
export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
