// The figures of the home dashboard, all derived from the indexing summary.

import type { IndexingSummary, SourceFolder } from '../../api/types';

export interface DashboardFigures {
  total: number;
  processed: number;
  /** Exact share of processed images, 0 to 100. */
  percentage: number;
  /** What the bar shows: never 100 while images are pending. */
  shownPercentage: number;
  /** Errors as the summary counts them, or the error items held when they are more. */
  issueCount: number;
}

export function dashboardFigures(
  summary: IndexingSummary,
  folderCount: number,
  errorItemCount: number,
): DashboardFigures {
  const total = Math.max(summary.discovered, summary.indexed + summary.pending);
  const processed = Math.max(total - summary.pending, summary.indexed);
  const percentage = total > 0 ? (processed / total) * 100 : 0;
  let shownPercentage: number;
  if (folderCount === 0) {
    shownPercentage = 0;
  } else if (summary.pending > 0) {
    shownPercentage = Math.min(99, Math.floor(percentage));
  } else {
    shownPercentage = Math.round(percentage);
  }
  return {
    total,
    processed,
    percentage,
    shownPercentage,
    issueCount: Math.max(summary.errors, errorItemCount),
  };
}

/** The folder being scanned, else the first one. */
export function currentFolder(folders: SourceFolder[]): SourceFolder | undefined {
  return folders.find((folder) => folder.status === 'indexing') ?? folders[0];
}
