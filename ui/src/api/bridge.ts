// The page's only door to the native side: the object `window.quistal` that the shell injects
// into its own pages at document start. Outside the shell it is absent; tests install a fake with
// the same contract.

export type Unlisten = () => void;

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title: string;
  directory: boolean;
  multiple: boolean;
  filters: DialogFilter[];
}

export type DialogKind = 'info' | 'warning' | 'error';

export interface MessageDialogOptions {
  title: string;
  kind: DialogKind;
}

export type DragDropEvent =
  | { type: 'enter'; paths: string[] }
  | { type: 'over' }
  | { type: 'drop'; paths: string[] }
  | { type: 'leave' };

export interface QuistalBridge {
  /** Resolves with the command's JSON answer; rejects with its error text (a string). */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(channel: string, handler: (event: BridgeEvent) => void): Promise<Unlisten>;
  dialog: {
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
    confirm(message: string, options: MessageDialogOptions): Promise<boolean>;
    message(message: string, options: MessageDialogOptions): Promise<void>;
  };
  onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten>;
  fileSrc(path: string): string;
  clipboard: {
    writeText(text: string): Promise<void>;
  };
}

declare global {
  interface Window {
    quistal?: QuistalBridge;
  }
}

/** Why a call fails when the page runs outside the shell. */
export const NO_BRIDGE_ERROR = 'The Quistal shell bridge is not available';

export function findBridge(): QuistalBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.quistal;
}

export function isInsideShell(): boolean {
  return findBridge() !== undefined;
}

/** The bridge, looked up at each call so that a bridge installed later (tests) is used. */
export function requireBridge(): QuistalBridge {
  const bridge = findBridge();
  if (!bridge) {
    throw NO_BRIDGE_ERROR;
  }
  return bridge;
}

/** The text of a failure: the bridge rejects with strings, everything else with errors. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') {
    return reason;
  }
  if (reason instanceof Error) {
    return reason.message;
  }
  return String(reason);
}
