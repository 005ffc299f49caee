// The quote page: the form's fields are the request's columns, sent as texts
// so that the service judges them exactly as typed, as it does a CSV file.
// The address holds the form, so a link opens the same quote.
'use strict';

const form = document.getElementById('request');
const page = document.getElementById('page');
const field = (id) => document.getElementById(id);
const SVG = 'http://www.w3.org/2000/svg';

// STEPS, the steps of the explanation and their words, is the command's
// own table (steps.js, written at build time).

function requestFromForm() {
  const request = {};
  for (const input of form.elements) {
    if (!input.name) continue;
    // An empty optional rate is left out: the request then holds none.
    if (input.name === 'TASA_PERIODO' && input.value === '') continue;
    request[input.name] = input.value;
  }
  return request;
}

// The service's access token, when it asks for one: kept for this tab alone
// (sessionStorage), never in the address, which a link carries to others.
const TOKEN_KEY = 'veltro-access-token';
const access = document.getElementById('access');

function storedToken() {
  try {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function storeToken(value) {
  try {
    if (value) sessionStorage.setItem(TOKEN_KEY, value);
    else sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage refused (a private window): the token lasts until the page closes.
  }
  sessionToken = value;
}

let sessionToken = storedToken();

class Refused extends Error {}

// The service writes its figures exactly; a JavaScript number keeps about 16
// digits and writes large ones in exponent form. A number it cannot write
// back as the service wrote it is kept as the service's own text, which
// arithmetic still reads as a number.
function exactNumber(key, value, context) {
  if (typeof value !== 'number' || !context || typeof context.source !== 'string') return value;
  return String(value) === context.source ? value : context.source;
}

async function ask(path, contentType, body) {
  const headers = { 'Content-Type': contentType };
  if (sessionToken) headers.Authorization = `Bearer ${sessionToken}`;
  const response = await fetch(path, { method: 'POST', headers, body });
  if (response.status === 401) throw new Refused(path);
  return response;
}

// What the service said went wrong, from its JSON error.
async function failure(response, path) {
  const text = await response.text();
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    throw new Error(`the service answered ${response.status} ${response.statusText} to ${path}`);
  }
  throw new Error(answer.error || `the service answered ${response.status} to ${path}`);
}

async function post(path, body) {
  const response = await ask(path, 'application/json', JSON.stringify(body));
  if (!response.ok) await failure(response, path);
  const text = await response.text();
  try {
    return JSON.parse(text, exactNumber);
  } catch {
    throw new Error(`the service answered ${response.status} ${response.statusText} to ${path}`);
  }
}

// A CSV field, quoted when it must be.
function csvField(value) {
  return /[",\r\n]/.test(value) ? `"${value.replaceAll('"', '""')}"` : value;
}

// The records of a CSV text, each an array of its fields.
function csvRecords(text) {
  const records = [];
  let record = [];
  let value = '';
  let quoted = false;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (quoted) {
      if (c !== '"') value += c;
      else if (text[i + 1] === '"') value += text[++i];
      else quoted = false;
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      record.push(value);
      value = '';
    } else if (c === '\n') {
      record.push(value.endsWith('\r') ? value.slice(0, -1) : value);
      records.push(record);
      record = [];
      value = '';
    } else {
      value += c;
    }
  }
  if (value || record.length) records.push([...record, value]);
  return records;
}

// One request quoted in the CSV form: its figures are the command's text,
// digit for digit, however large (a JSON number passes through the
// browser's numbers).
async function quoteRow(request) {
  const names = Object.keys(request);
  const body = names.join(',') + '\n' + names.map((n) => csvField(request[n])).join(',') + '\n';
  const response = await ask('/v1/quote', 'text/csv', body);
  if (!response.ok) await failure(response, '/v1/quote');
  const [header, row] = csvRecords(await response.text());
  if (!header || !row) throw new Error('the service answered no row to /v1/quote');
  const answer = Object.fromEntries(header.map((name, k) => [name, row[k]]));
  // The line a row's error names is the one of the text sent, which the
  // clerk never saw: the column is what points at the field to mend.
  if (answer.ERROR) answer.ERROR = answer.ERROR.replace(/^line \d+, /, '');
  return answer;
}

function show(id, text) {
  const element = field(id);
  element.textContent = text;
  element.hidden = !text;
}

function text(value) {
  return value === null || value === undefined || value === '' ? '–' : String(value);
}

function clearAnswer() {
  field('cuota').textContent = '–';
  field('tasa').textContent = '–';
  show('error', '');
  show('warning', '');
  field('chart').hidden = true;
  field('chart').querySelector('svg')?.remove();
  field('explanation').hidden = true;
  field('steps').replaceChildren();
}

// A quote asked for while another is on its way replaces it: only the
// latest one's answers are shown.
let latest = 0;

async function quote() {
  const turn = ++latest;
  const request = requestFromForm();
  const address = '?' + new URLSearchParams(request).toString();
  history.replaceState(null, '', address);
  field('link').href = address;
  field('link').hidden = false;
  clearAnswer();
  page.dataset.state = 'busy';
  field('status').textContent = 'Quoting…';
  try {
    const row = await quoteRow(request);
    if (turn !== latest) return;
    field('cuota').textContent = text(row.CUOTA);
    field('tasa').textContent = text(row.TASA_PERIODO);
    show('warning', row.WARNING ? `Warning: ${row.WARNING}` : '');
    if (row.ERROR) {
      show('error', `Error: ${row.ERROR}`);
      field('status').textContent = 'The request was not quoted.';
      page.dataset.state = 'failed';
      return;
    }
    const steps = await post('/v1/explain', request);
    if (turn !== latest) return;
    if (steps.error) throw new Error(steps.error);
    showSteps(steps);
    drawChart(request, steps);
    field('status').textContent = `Quoted loan ${request.N_PRESTAMO} of employee ${request.EMPLEADO}.`;
    page.dataset.state = 'answered';
  } catch (fault) {
    if (turn !== latest) return;
    if (fault instanceof Refused) {
      askForToken();
      return;
    }
    show('error', `Error: ${fault.message}`);
    field('status').textContent = 'The request was not quoted.';
    page.dataset.state = 'failed';
  }
}

function addStep(list, name, value, words) {
  const term = document.createElement('dt');
  term.textContent = name;
  const detail = document.createElement('dd');
  detail.textContent = words ? `${value}, ${words}` : String(value);
  list.append(term, detail);
  return detail;
}

function paymentsTable(payments) {
  const table = document.createElement('table');
  const head = table.createTHead().insertRow();
  for (const name of ['FECHA', 'VALOR', 'MARCA', 'dias', 'Plazo', 'FctCmp', 'Cuota']) {
    const cell = document.createElement('th');
    cell.scope = 'col';
    cell.textContent = name;
    head.append(cell);
  }
  const body = table.createTBody();
  for (const p of payments) {
    const row = body.insertRow();
    const cells = p.accepted
      ? [p.fecha, p.valor, p.marca, p.dias, p.Plazo, p.FctCmp, p.Cuota]
      : [p.fecha, p.valor, p.marca, `skipped: ${p.reason}`];
    for (const value of cells) row.insertCell().textContent = String(value);
    if (!p.accepted) row.lastChild.colSpan = 4;
  }
  return table;
}

// A figure's step: its value, what it is, and how it came about, as the
// command's report writes it.
function addFigure(list, key, value, words, formula) {
  const term = document.createElement('dt');
  term.textContent = key;
  const detail = document.createElement('dd');
  detail.textContent = words ? `${value}, ${words}: ${formula}` : `${value}: ${formula}`;
  list.append(term, detail);
}

function showSteps(e) {
  const list = field('steps');
  addStep(list, 'concept', e.concept_found ? `found in CMP: "${e.CPTO_I}"` : 'not in CMP: the defaults');
  addStep(list, 'parameters', `Debug "${e.Debug}", TipInt "${e.TipInt}", NPer ${e.NPer_read} as read, ${e.NPer} as used`
    + (e.NPer_assumed ? ' (assumed)' : ''));
  addStep(list, 'calendar', `"${e.CALENDAR}": Divisor_i ${e.Divisor_i}`, 'the days of the year a rate is prorated over');
  addStep(list, 'rate', e.rule);
  const formula = e.formula || {};
  const stepsBefore = STEPS.slice(0, 2);
  const stepsAfter = STEPS.slice(2);
  for (const [key, words] of stepsBefore) addFigure(list, key, e[key], words, formula[key]);
  const payments = addStep(list, 'scheduled payments', e.payments.length ? 'as fetched from LIB' : 'none in LIB');
  if (e.payments.length) payments.append(paymentsTable(e.payments));
  for (const [key, words] of stepsAfter) addFigure(list, key, e[key], words, formula[key]);
  addStep(list, 'CUOTA', e.Cuota, e.raised_to_floor ? 'raised to the floor' : '');
  field('explanation').hidden = false;
}

function svg(name, attributes, content) {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (content !== undefined) element.textContent = content;
  return element;
}

const DAY = 86400000;
const day = (iso) => Date.parse(`${iso}T00:00:00Z`);

// The chart: time runs left to right from the loan's start to the later of
// its term's end and its last payment; heights are amounts. The loan's bar is
// cut into what the scheduled payments cover and what is left to amortize;
// each payment's outline is its amount, its filled part its present value.
function drawChart(request, e) {
  const width = 720, height = 320, left = 70, right = 70, top = 40, bottom = 50;
  const start = day(request.F_INICIO);
  const dates = e.payments.map((p) => day(p.fecha)).filter(Number.isFinite);
  const end = Math.max(start + Math.max(Number(request.PLAZO) || 0, 1) * DAY, ...dates);
  const first = Math.min(start, ...dates);
  const loan = Math.max(Number(request.VALOR) || 0, 0);
  const highest = Math.max(loan, ...e.payments.map((p) => p.valor), 1);
  const x = (t) => left + (t - first) / Math.max(end - first, DAY) * (width - left - right);
  const y = (amount) => top + (1 - Math.max(amount, 0) / highest) * (height - top - bottom);
  const bar = 18;

  const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-labelledby': 'chart-title' });
  chart.append(svg('title', { id: 'chart-title' },
    `Loan of ${text(request.VALOR)} from ${request.F_INICIO}: ${e.VlrIni} left to amortize, ${e.Vlr_F} covered by scheduled payments`));
  chart.append(svg('line', { class: 'axis', x1: left, x2: width - right, y1: y(0), y2: y(0) }));
  chart.append(svg('text', { class: 'tick', x: left, y: y(0) + 18, 'text-anchor': 'middle' }, request.F_INICIO));
  chart.append(svg('text', { class: 'tick', x: left - 6, y: y(highest) + 4, 'text-anchor': 'end' }, String(highest)));
  chart.append(svg('text', { class: 'tick', x: left - 6, y: y(0) + 4, 'text-anchor': 'end' }, '0'));

  const x0 = x(start) - bar / 2;
  const covered = Math.min(Math.max(e.Vlr_F, 0), loan);
  const rest = Math.max(loan - covered, 0);
  chart.append(svg('rect', { class: 'left', x: x0, y: y(rest), width: bar, height: y(0) - y(rest) }));
  chart.append(svg('rect', { class: 'covered', x: x0, y: y(loan), width: bar, height: y(rest) - y(loan) }));
  chart.append(svg('text', { class: 'label', x: left, y: 16 },
    `VALOR ${text(request.VALOR)}: VlrIni ${e.VlrIni} left to amortize, Vlr_F ${e.Vlr_F} covered by the payments`));

  for (const p of e.payments) {
    const at = x(day(p.fecha)) - bar / 2;
    chart.append(svg('rect', { class: p.accepted ? 'payment' : 'skipped', x: at, y: y(p.valor), width: bar, height: y(0) - y(p.valor) }));
    if (p.accepted) chart.append(svg('rect', { class: 'present', x: at, y: y(p.Cuota), width: bar, height: y(0) - y(p.Cuota) }));
    chart.append(svg('text', { class: 'tick', x: at + bar / 2, y: y(0) + 18, 'text-anchor': 'middle' }, p.fecha));
    chart.append(svg('text', { class: 'label', x: at + bar / 2, y: y(p.valor) - 6, 'text-anchor': 'middle' },
      p.accepted ? `${p.valor} → ${p.Cuota}` : `${p.valor} skipped`));
  }
  const legend = [['left', 'left to amortize'], ['covered', 'covered by payments'], ['payment', 'payment'], ['present', 'its present value']];
  legend.forEach(([kind, words], i) => {
    chart.append(svg('rect', { class: kind, x: left + i * 160, y: height - 18, width: 12, height: 12 }));
    chart.append(svg('text', { class: 'tick', x: left + i * 160 + 16, y: height - 8 }, words));
  });
  field('chart').prepend(chart);
  field('chart').hidden = false;
}

// A refused token is forgotten, so that it is not sent again.
function askForToken() {
  const had = sessionToken !== '';
  storeToken('');
  show('error', had
    ? 'The service refused the access token: type the right one and press Quote with this token.'
    : 'This service asks for an access token: type it and press Quote with this token.');
  field('status').textContent = 'The request was not quoted.';
  page.dataset.state = 'locked';
  access.hidden = false;
  field('token').focus();
}

access.addEventListener('submit', (event) => {
  event.preventDefault();
  storeToken(field('token').value);
  field('token').value = '';
  quote();
});

form.addEventListener('submit', (event) => {
  event.preventDefault();
  quote();
});

// A link with the request's fields opens filled and answered.
const given = new URLSearchParams(location.search);
let filled = false;
for (const input of form.elements) {
  if (input.name && given.has(input.name)) {
    input.value = given.get(input.name);
    filled = true;
  }
}
if (filled) quote();
