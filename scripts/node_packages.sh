# Node package folders of the project: each has a package.json with a lockfile. Installed with
# `npm ci --ignore-scripts`, so no package's install script runs.
node_package_dirs=(ui tests/tokenizer-oracle tests/e2e)

install_node_packages() {
  local dir
  for dir in "${node_package_dirs[@]}"; do
    [[ -f "$root/$dir/package-lock.json" ]] || continue
    if [[ ! -d "$root/$dir/node_modules" || "$root/$dir/package-lock.json" -nt "$root/$dir/node_modules/.package-lock.json" ]]; then
      (cd "$root/$dir" && npm ci --ignore-scripts --no-audit --no-fund)
    fi
  done
}

# Runs `npm test` in each folder whose package.json defines it (type checks and unit tests).
run_node_checks() {
  local dir
  for dir in "${node_package_dirs[@]}"; do
    [[ -f "$root/$dir/package.json" ]] || continue
    if (cd "$root/$dir" && npm pkg get scripts.test | grep -qv '{}'); then
      (cd "$root/$dir" && npm test)
    fi
  done
}
