// `AppRoot`: the page's root component. It owns the application state (see `useAppRoot`) and
// hands each screen what it shows and the actions it may call; the screens' own few calls
// (reveal, copy, confirm) reach the same client through its context.

import { backendClient, type BackendClient } from '../api/backend-client';
import { BackendClientContext } from '../api/backend-client-context';
import { HomeScreen } from '../features/home/home-screen';
import { LibraryScreen } from '../features/library/library-screen';
import { OnboardingModal } from '../features/onboarding/onboarding-modal';
import { SettingsScreen } from '../features/settings/settings-screen';
import { AppShell } from './app-shell';
import { isIndexingActive } from './app-state';
import { useAppRoot } from './use-app-root';
import { useSelectedAsset } from './use-selected-asset';

function lastPathSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

export interface AppRootProps {
  /** The native core; tests and the page itself use the bridge-backed client. */
  client?: BackendClient;
}

export function AppRoot({ client = backendClient }: AppRootProps) {
  const { state, actions } = useAppRoot(client);
  const selectedAsset = useSelectedAsset(state.assets, state.selectedAssetId);

  let screen;
  switch (state.screen) {
    case 'home':
      screen = (
        <HomeScreen
          folderCount={state.folders.length}
          folders={state.folders}
          initialStateLoaded={state.initialStateLoaded}
          indexingActive={isIndexingActive(state)}
          summary={state.summary}
          errorItems={state.errorItems}
          recentAssets={state.recentAssets}
          recentSearchTerms={state.recentSearchTerms}
          onAddFolders={actions.openOnboarding}
          onOpenLibrary={() => actions.navigate('library')}
          onOpenProgress={() => actions.navigate('settings')}
          onImageSearch={actions.homeImageSearch}
          onSearch={actions.homeTextSearch}
        />
      );
      break;
    case 'library':
      screen = (
        <LibraryScreen
          assets={state.assets}
          hasMoreAssets={state.hasMoreAssets}
          imageDropActive={state.imageDropActive}
          imageSearchActive={state.imageSearchPath !== null}
          imageSearchFileName={
            state.imageSearchPath === null ? null : lastPathSegment(state.imageSearchPath)
          }
          loadingMore={state.loadingMore}
          searching={state.searching}
          searchFailure={state.searchFailure}
          pageFailure={state.pageFailure}
          query={state.query}
          submittedQuery={state.submittedQuery}
          queryRound={state.queryRound}
          selectedAsset={selectedAsset}
          onAddFolders={actions.openOnboarding}
          onClearImageSearch={actions.clearImageSearch}
          onCloseInspector={actions.closeInspector}
          onImageDrop={actions.imageSearch}
          onImageSearch={actions.pickImageSearch}
          onLoadMore={actions.loadMore}
          onRetryPage={actions.retryPage}
          onTextSearch={actions.textSearch}
          onSelectAsset={actions.selectAsset}
        />
      );
      break;
    case 'settings':
      screen = (
        <SettingsScreen
          databaseStatus={state.databaseStatus}
          embeddingBusy={state.embeddingBusy}
          errorItems={state.errorItems}
          folders={state.folders}
          modelProfiles={state.modelProfiles}
          runtimeProviders={state.runtimeProviders}
          runtimeStatus={state.runtimeStatus}
          scenarioRoutes={state.scenarioRoutes}
          selectedProfileId={state.selectedProfileId}
          selectedProviderId={state.selectedProviderId}
          summary={state.summary}
          onAddFolders={actions.openOnboarding}
          onFindFolder={actions.findFolder}
          onRemoveFailedAssets={actions.removeFailedAssets}
          onRemoveFolder={actions.removeFolder}
          onIgnoreErrors={actions.ignoreErrors}
          onCheckFolderUpdates={actions.checkFolderUpdates}
          onReprocessErrors={actions.reprocessErrors}
          onChooseProfile={actions.chooseProfile}
          onChooseProvider={actions.chooseProvider}
        />
      );
      break;
  }

  return (
    <BackendClientContext.Provider value={client}>
      <AppShell
        screen={state.screen}
        onNavigate={actions.navigate}
        onAddFolders={actions.openOnboarding}
        inert={state.onboardingOpen}
      >
        {screen}
      </AppShell>
      <OnboardingModal
        folders={state.folders}
        indexingOptions={state.indexingOptions}
        open={state.onboardingOpen}
        step={state.onboardingStep}
        onBack={actions.onboardingBack}
        onAddFolders={actions.addFolders}
        onClose={actions.closeOnboarding}
        onChangeOptions={actions.changeIndexingOptions}
        onNext={actions.onboardingNext}
      />
    </BackendClientContext.Provider>
  );
}
