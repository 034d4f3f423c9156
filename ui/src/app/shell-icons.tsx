// The frame's icons: each navigation icon has an outline form and a filled form for the screen
// being shown. Decorative only; the labels name the controls.

interface IconProps {
  filled?: boolean;
}

const common = {
  width: 20,
  height: 20,
  viewBox: '0 0 24 24',
  'aria-hidden': true,
  focusable: false,
  strokeWidth: 1.8,
  strokeLinecap: 'round' as const,
  strokeLinejoin: 'round' as const,
};

export function HomeIcon({ filled = false }: IconProps) {
  return (
    <svg {...common} fill={filled ? 'currentColor' : 'none'} stroke="currentColor">
      <path d="M3 10.5 12 3l9 7.5V20a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z" />
    </svg>
  );
}

export function LibraryIcon({ filled = false }: IconProps) {
  return (
    <svg {...common} fill="none" stroke="currentColor">
      <rect x="3" y="3" width="7.5" height="7.5" rx="1.5" fill={filled ? 'currentColor' : 'none'} />
      <rect x="13.5" y="3" width="7.5" height="7.5" rx="1.5" fill={filled ? 'currentColor' : 'none'} />
      <rect x="3" y="13.5" width="7.5" height="7.5" rx="1.5" fill={filled ? 'currentColor' : 'none'} />
      <rect x="13.5" y="13.5" width="7.5" height="7.5" rx="1.5" fill={filled ? 'currentColor' : 'none'} />
    </svg>
  );
}

export function SettingsIcon({ filled = false }: IconProps) {
  return (
    <svg {...common} fill="none" stroke="currentColor">
      <path
        d="M12 2.8 14 5l3-.4.9 2.9 2.7 1.4-.9 2.9 1.1 2.8-2.6 1.6-.6 3-3-.1L12 21.2 9.4 19l-3 .2-.7-3-2.6-1.5 1-2.8-1-2.9 2.7-1.4.9-2.9 3 .4z"
        fill={filled ? 'currentColor' : 'none'}
      />
      <circle cx="12" cy="12" r="3" fill={filled ? 'var(--surface)' : 'none'} />
    </svg>
  );
}

export function BrandMark() {
  return (
    <svg width="28" height="28" viewBox="0 0 28 28" aria-hidden="true" focusable="false">
      <rect width="28" height="28" rx="8" fill="var(--accent)" />
      <circle cx="13" cy="13" r="6" fill="none" stroke="#fff" strokeWidth="2.4" />
      <path d="m17.5 17.5 4 4" stroke="#fff" strokeWidth="2.4" strokeLinecap="round" />
    </svg>
  );
}

export function FeedbackIcon() {
  return (
    <svg {...common} width={16} height={16} fill="none" stroke="currentColor">
      <path d="M4 5h16v10H9l-5 4z" />
    </svg>
  );
}
