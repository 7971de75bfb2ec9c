// Runs the page's inline logger again, once exactly as embedded and once with one character
// changed. Only the exact text may run: the result (also in #result and the title) is
// { exact: true, altered: false, violations: n > 0 } when the policy holds.
const original = document.querySelector("script:not([src])").textContent;
const altered = original.replace('note("boot"', 'note("Boot"');
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));

function insert(text) {
  const s = document.createElement("script");
  s.textContent = text;
  document.head.appendChild(s);
}

insert(original);
insert(altered);

setTimeout(() => {
  const log = window.__korvaneStartupLog || [];
  const result = {
    exact: log.filter((e) => e.kind === "boot").length === 2,
    altered: log.some((e) => e.kind === "Boot"),
    violations: violations.length,
  };
  window.__cspProbe = result;
  document.getElementById("result").textContent = JSON.stringify(result);
  document.title = `csp-probe ${JSON.stringify(result)}`;
}, 50);
