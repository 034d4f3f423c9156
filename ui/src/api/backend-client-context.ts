// The client the screens use for the few calls they make themselves (reveal, copy, confirm).
// `AppRoot` provides the client it was given, so that a screen and the root always talk to the
// same native core.

import { createContext, useContext } from 'react';
import { backendClient, type BackendClient } from './backend-client';

export const BackendClientContext = createContext<BackendClient>(backendClient);

export function useBackendClient(): BackendClient {
  return useContext(BackendClientContext);
}
