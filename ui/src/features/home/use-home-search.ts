// The home screen's search field: its text, the "searching" line, and the deferred hand-over to
// the root's search so that the line can paint before the screen changes. Enter pressed while an
// input method composes waits for the composition to end and then submits the composed text.

import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type ChangeEvent,
  type CompositionEvent,
  type FormEvent,
  type KeyboardEvent,
} from 'react';

const ignoreFailure = () => undefined;

export interface HomeSearchActions {
  onSearch: (text: string) => Promise<void>;
  onOpenLibrary: () => void;
  onImageSearch: () => Promise<void>;
}

export function useHomeSearch({ onSearch, onOpenLibrary, onImageSearch }: HomeSearchActions) {
  const [text, setText] = useState('');
  const [searching, setSearching] = useState(false);
  const composing = useRef(false);
  const submitAfterComposition = useRef(false);
  const frame = useRef<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);
  const actions = useRef({ onSearch, onOpenLibrary, onImageSearch });
  actions.current = { onSearch, onOpenLibrary, onImageSearch };

  const cancelPending = useCallback(() => {
    if (frame.current !== null) {
      cancelAnimationFrame(frame.current);
      frame.current = null;
    }
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      cancelPending();
    };
  }, [cancelPending]);

  const submit = useCallback(
    (value: string) => {
      cancelPending();
      setSearching(true);
      frame.current = requestAnimationFrame(() => {
        frame.current = null;
        timer.current = setTimeout(() => {
          timer.current = null;
          const trimmed = value.trim();
          if (trimmed === '') {
            actions.current.onOpenLibrary();
          } else {
            actions.current.onSearch(trimmed).catch(ignoreFailure);
          }
        }, 0);
      });
    },
    [cancelPending],
  );

  const searchImage = useCallback(async () => {
    setSearching(true);
    try {
      await actions.current.onImageSearch();
    } catch {
      // The picker or the search failed; the line only stops.
    } finally {
      if (mounted.current) {
        setSearching(false);
      }
    }
  }, []);

  const fieldProps = {
    value: text,
    onChange: (event: ChangeEvent<HTMLInputElement>) => setText(event.target.value),
    onKeyDown: (event: KeyboardEvent<HTMLInputElement>) => {
      if (event.key === 'Enter' && (composing.current || event.nativeEvent.isComposing)) {
        event.preventDefault();
        submitAfterComposition.current = true;
      }
    },
    onCompositionStart: () => {
      composing.current = true;
    },
    onCompositionEnd: (event: CompositionEvent<HTMLInputElement>) => {
      composing.current = false;
      const composed = event.currentTarget.value;
      setText(composed);
      if (submitAfterComposition.current) {
        submitAfterComposition.current = false;
        submit(composed);
      }
    },
  };

  const onSubmit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (composing.current) {
      submitAfterComposition.current = true;
      return;
    }
    submit(text);
  };

  return { searching, fieldProps, onSubmit, submit, searchImage };
}

export type HomeSearch = ReturnType<typeof useHomeSearch>;
