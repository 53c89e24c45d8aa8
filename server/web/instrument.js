// An instrument's page: its state, the live temperature plot and status
// timeline (Server-Sent Events from /api/instruments/SERIAL/events), a form
// per setting (PUT /api/instruments/SERIAL/settings), and the user EEPROM.
// Every text from the server goes in with textContent, never as HTML.
'use strict';

const WINDOW_MS = 10 * 60 * 1000;  // the plots show the last 10 minutes
const FLAG_NAMES = ['bit 0', 'bit 1', 'bit 2', 'bit 3', 'temperature out of range'];
const serial = decodeURIComponent(location.pathname.split('/').filter(Boolean).pop());
const api = '/api/instruments/' + encodeURIComponent(serial);

let temperatureChart = null;
let statusChart = null;
let lastStatus = null;

function $(id) { return document.getElementById(id); }

function timeLabel(value) {
  return new Date(value).toLocaleTimeString();
}

function timeAxis() {
  return {
    type: 'linear',
    ticks: { callback: timeLabel, maxTicksLimit: 6 },
  };
}

function makeCharts() {
  temperatureChart = new Chart($('temperature-chart'), {
    type: 'line',
    data: { datasets: [{ label: 'Temperature (°C)', data: [], borderColor: '#1f77b4',
                         pointRadius: 0, borderWidth: 2 }] },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false, normalized: true,
      scales: { x: timeAxis(), y: { title: { display: true, text: '°C' } } },
      plugins: { legend: { display: false } },
    },
  });
  const colours = ['#1f77b4', '#ff7f0e', '#2ca02c', '#9467bd', '#d62728'];
  statusChart = new Chart($('status-chart'), {
    type: 'line',
    data: {
      datasets: FLAG_NAMES.map((name, i) => ({
        label: name, data: [], stepped: true, borderColor: colours[i], pointRadius: 0,
        borderWidth: 2,
      })),
    },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false,
      scales: {
        x: timeAxis(),
        // Each flag on its own level: off at 2i, on at 2i + 1.
        y: { min: -0.5, max: 2 * FLAG_NAMES.length, ticks: { display: false } },
      },
      plugins: { legend: { position: 'right' } },
    },
  });
}

function trim(data, now) {
  while (data.length && data[0].x < now - WINDOW_MS) data.shift();
}

function flagsOf(statusByte, outOfRange) {
  const flags = [0, 1, 2, 3].map((bit) => statusByte === null ? null : ((statusByte >> bit) & 1) === 1);
  flags.push(outOfRange);
  return flags;
}

function addStatusPoint(time, flags) {
  statusChart.data.datasets.forEach((dataset, i) => {
    if (flags[i] === null || flags[i] === undefined) return;
    dataset.data.push({ x: time, y: 2 * i + (flags[i] ? 1 : 0) });
    trim(dataset.data, time);
  });
}

function addTemperature(time, celsius) {
  const data = temperatureChart.data.datasets[0].data;
  if (celsius !== null) data.push({ x: time, y: celsius });
  trim(data, time);
  $('temperature-chart').dataset.points = String(data.length);
  $('temperature').textContent = celsius === null ? '–' : celsius.toFixed(2);
}

function redraw() {
  temperatureChart.update('none');
  statusChart.update('none');
}

function showStatus(status) {
  lastStatus = status;
  $('state').textContent = status.state;
  $('state').className = 'state ' + status.state;
  $('status-byte').textContent = status.status_byte === null ? '–' : String(status.status_byte);
  const list = $('flags');
  list.replaceChildren();
  const flags = flagsOf(status.status_byte, status.temperature_out_of_range);
  flags.forEach((on, i) => {
    const item = document.createElement('li');
    item.textContent = FLAG_NAMES[i] + ': ' + (on === null ? '?' : on ? 'on' : 'off');
    if (on) item.className = i === 4 ? 'alarm' : 'on';
    list.appendChild(item);
  });
}

function describe(key, value) {
  if (value === null || value === undefined) return 'not set';
  if (key === 'frequency') return value + ' Hz';
  if (key === 'gain') return value + ' dB';
  if (key === 'amplifier' || key === 'lo_output') return value ? 'on' : 'off';
  if (Array.isArray(value)) return value.join(', ');
  return String(value);
}

function showSettings(settings) {
  for (const [key, value] of Object.entries(settings)) {
    const cell = $('current-' + key);
    if (cell) cell.textContent = describe(key, value);
  }
}

function showResult(key, text, ok) {
  const output = $('result-' + key);
  output.textContent = text;
  output.className = 'result ' + (ok ? 'ok' : 'error');
}

function valueOf(form) {
  const key = form.dataset.key;
  const text = form.elements.value.value.replace(/\s+/g, '');
  if (key === 'frequency') return text + form.elements.unit.value;
  if (key === 'attenuation') {
    return [text, form.elements.second.value.replace(/\s+/g, '')];
  }
  return text;
}

async function submitSetting(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const key = form.dataset.key;
  const body = {};
  body[key] = valueOf(form);
  showResult(key, '…', true);
  try {
    const response = await fetch(api + '/settings', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const answer = await response.json();
    if (answer.settings) showSettings(answer.settings);
    if (answer.error) {
      showResult(key, answer.error.code + ', "' + answer.error.message + '"', false);
    } else {
      let text = 'Set: ' + describe(key, answer.answers[key]);
      for (const warning of answer.warnings || []) {
        text += ' (' + warning.code + ', "' + warning.message + '")';
      }
      showResult(key, text, true);
    }
  } catch (error) {
    showResult(key, 'No answer from the server: ' + error, false);
  }
}

function hexView(bytes, address) {
  const lines = [];
  for (let offset = 0; offset < bytes.length; offset += 16) {
    const row = bytes.subarray(offset, offset + 16);
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const text = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push((address + offset).toString(16).padStart(4, '0') + '  ' + hex.padEnd(47) + '  ' + text);
  }
  return lines.join('\n');
}

async function readEeprom(event) {
  if (event) event.preventDefault();
  const address = $('eeprom-address').value.trim();
  const count = $('eeprom-count').value.trim();
  $('eeprom-result').textContent = 'Reading…';
  $('eeprom-result').className = 'result ok';
  try {
    const response = await fetch(api + '/eeprom?address=' + encodeURIComponent(address) +
                                 '&count=' + encodeURIComponent(count));
    if (!response.ok) {
      const answer = await response.json().catch(() => null);
      $('eeprom-result').textContent = answer && answer.error
        ? answer.error.code + ', "' + answer.error.message + '"' : 'HTTP ' + response.status;
      $('eeprom-result').className = 'result error';
      return;
    }
    const bytes = new Uint8Array(await response.arrayBuffer());
    $('eeprom-hex').textContent = hexView(bytes, Number(address));
    $('eeprom-result').textContent = bytes.length + ' bytes from address ' + address;
  } catch (error) {
    $('eeprom-result').textContent = 'No answer from the server: ' + error;
    $('eeprom-result').className = 'result error';
  }
}

function listen() {
  const events = new EventSource(api + '/events');
  events.addEventListener('temperature', (event) => {
    const sample = JSON.parse(event.data);
    addTemperature(sample.time, sample.celsius);
    // The timeline goes on with every sample, changed or not.
    if (lastStatus) {
      addStatusPoint(sample.time, flagsOf(lastStatus.status_byte, lastStatus.temperature_out_of_range));
    }
    redraw();
  });
  events.addEventListener('status', (event) => {
    const status = JSON.parse(event.data);
    showStatus(status);
    addStatusPoint(status.time, flagsOf(status.status_byte, status.temperature_out_of_range));
    redraw();
  });
  events.addEventListener('settings', (event) => showSettings(JSON.parse(event.data)));
}

async function start() {
  document.title = 'KQ6082 ' + serial;
  $('serial').textContent = serial;
  $('eeprom-download').href = api + '/eeprom';
  $('eeprom-download').download = 'kq6082-' + serial.replace(/[^A-Za-z0-9._-]/g, '_') + '-user-eeprom.bin';
  makeCharts();
  for (const form of document.querySelectorAll('form.setting')) {
    form.addEventListener('submit', submitSetting);
  }
  $('eeprom-form').addEventListener('submit', readEeprom);
  const response = await fetch(api);
  if (response.ok) {
    const snapshot = await response.json();
    $('resource').textContent = snapshot.resource || '';
    for (const sample of snapshot.history) {
      addTemperature(sample.time, sample.celsius);
      addStatusPoint(sample.time, flagsOf(sample.status_byte, null));
    }
    if (snapshot.status) showStatus(snapshot.status);
    showSettings(snapshot.settings);
    redraw();
  }
  listen();
  readEeprom(null);
}

document.addEventListener('DOMContentLoaded', start);
