<?php
// The login and download script of a patch server whose version.kel has Auth=1.
//
//   patcher.php?action=authenticate&user=NAME&password=MD5
//       The user list holds NAME with the digest MD5: "patcher-auth: ok" and a new session
//       (cookie PHPSESSID) that marks NAME as logged in. Otherwise "patcher-auth: failed".
//   patcher.php?sessionId=ID&request=patch_N.SUFFIX
//       ID is the session of a login: the patch, with "patch_verification: <md5 of the
//       file>". An unknown or malformed session gets 403, a name that is no patch name or a
//       patch that is missing gets 404.
//
// The data folder lies outside the web root: PATCHER_DATA from the environment, else the
// folder "patcher-data" beside the folder of this script. It holds
//   users.txt     one user a line: the 32 hex digits of the MD5 of the password, one blank,
//                 the user name byte for byte as the patcher's player typed it
//                 (Windows-1252; the patcher percent-encodes it, PHP decodes the query);
//   patches/      the patch files;
//   tampered.txt  optional, for tests of the patcher: one patch name a line whose digest is
//                 sent wrong.
//
// The session cookie's name has nine characters on purpose: the patcher takes the session
// id from the 11th character of the cookie text up to its first ";".

declare(strict_types=1);

const SESSION_COOKIE = 'PHPSESSID';
const PATCH_NAME = '/^patch_[0-9]+\.[A-Za-z0-9]+\z/';
const SESSION_ID = '/^[A-Za-z0-9,-]{1,128}\z/';

function data_dir(): string
{
    $dir = getenv('PATCHER_DATA');
    return is_string($dir) && $dir !== '' ? $dir : dirname(__DIR__) . '/patcher-data';
}

function param(string $name): string
{
    $value = $_GET[$name] ?? '';
    return is_string($value) ? $value : '';
}

// The lines of a data file without their line ends; none when it is missing.
function data_lines(string $name): array
{
    $lines = @file(data_dir() . '/' . $name, FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES);
    return $lines === false ? [] : array_map(fn ($line) => rtrim($line, "\r"), $lines);
}

function password_digest_of(string $user): ?string
{
    foreach (data_lines('users.txt') as $line) {
        if (strlen($line) >= 33 && $line[32] === ' ' && substr($line, 33) === $user) {
            return strtolower(substr($line, 0, 32));
        }
    }
    return null;
}

// With strict mode an id that no login made is replaced by a new, empty session.
function start_session(bool $send_cookie, array $options = []): void
{
    ini_set('session.use_strict_mode', '1');
    ini_set('session.use_only_cookies', '1');
    ini_set('session.use_cookies', $send_cookie ? '1' : '0');
    session_name(SESSION_COOKIE);
    session_start($options);
}

function authenticate(): void
{
    $user = param('user');
    $expected = password_digest_of($user);
    if ($expected === null || !hash_equals($expected, strtolower(param('password')))) {
        header('patcher-auth: failed');
        echo "refused\n";
        return;
    }
    start_session(true);
    // A new id at every login: the patcher forgets its session id before each login and
    // learns the new one only from a new cookie.
    session_regenerate_id(true);
    $_SESSION['user'] = $user;
    header('patcher-auth: ok');
    echo "welcome\n";
}

function send_patch(): void
{
    $id = param('sessionId');
    if (!preg_match(SESSION_ID, $id)) {
        http_response_code(403);
        return;
    }
    // No cookie here: the patcher takes every new cookie for its session id.
    session_id($id);
    start_session(false, ['read_and_close' => true]);
    if (session_id() !== $id || !isset($_SESSION['user'])) {
        http_response_code(403);
        return;
    }
    $name = param('request');  // a file name only, never a path
    if (!preg_match(PATCH_NAME, $name)) {
        http_response_code(404);
        return;
    }
    $path = data_dir() . '/patches/' . $name;
    if (!is_file($path)) {
        http_response_code(404);
        return;
    }
    $digest = md5_file($path);
    if ($digest === false) {
        http_response_code(500);
        return;
    }
    if (in_array($name, data_lines('tampered.txt'), true)) {
        $digest = md5('tampered ' . $digest);
    }
    header('Content-Type: application/octet-stream');
    header('Content-Length: ' . filesize($path));
    header('patch_verification: ' . $digest);
    readfile($path);
}

if (param('action') === 'authenticate') {
    authenticate();
} elseif (isset($_GET['request'])) {
    send_patch();
} else {
    http_response_code(400);
}
