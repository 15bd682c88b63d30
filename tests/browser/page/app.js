// The page never sees the tokens: they live in HttpOnly cookies that the browser attaches to
// every same-origin fetch. It keeps only the signed-in user's id, which is public anyway.
'use strict';

const result = document.getElementById('result');
const userIdView = document.getElementById('user-id');

function showUserId() {
  userIdView.textContent = sessionStorage.getItem('user_id') ?? '';
}

// Each completed call bumps data-seq, so a driver can wait for the answer to its own click.
function showAnswer(status, message) {
  result.dataset.status = String(status);
  result.textContent = `${status} ${message}`;
  result.dataset.seq = String(Number(result.dataset.seq) + 1);
}

async function callApi(method, path, body) {
  const init = {method, credentials: 'same-origin', headers: {}};
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  try {
    const response = await fetch(`/api/v1${path}`, init);
    const envelope = await response.json().catch(() => null);
    showAnswer(response.status, envelope?.message ?? '');
    return envelope;
  } catch (error) {
    showAnswer(0, String(error));
    return null;
  }
}

function formFields(form) {
  return Object.fromEntries(new FormData(form).entries());
}

function onSubmit(id, action) {
  document.getElementById(id).addEventListener('submit', (event) => {
    event.preventDefault();
    action(event.target);
  });
}

async function signIn(path, form) {
  const envelope = await callApi('POST', path, formFields(form));
  const id = envelope?.data?.user?.id;
  if (id !== undefined) {
    sessionStorage.setItem('user_id', String(id));
    showUserId();
  }
}

onSubmit('register', (form) => signIn('/user/register', form));
onSubmit('login', (form) => signIn('/user/login', form));
onSubmit('profile', (form) => {
  const id = sessionStorage.getItem('user_id') ?? '0';
  callApi('PUT', `/user/u/${encodeURIComponent(id)}`, formFields(form));
});
onSubmit('password', (form) => callApi('PUT', '/user/password', formFields(form)));
onSubmit('logout', () => callApi('POST', '/user/logout'));

showUserId();
