<?php
// Installs the test site into its database, from the plain tree:
//   php install.php TREE ADMIN-PASSWORD
// Fixed dates and an order of its own, so that every tree serves the same
// site from the same database snapshot.
define( 'WP_INSTALLING', true );
$tree = $argv[1];
require $tree . '/wp-load.php';

// No mail to the new site's owner: there is no mail here.
function wp_new_blog_notification() {}
require_once ABSPATH . 'wp-admin/includes/upgrade.php';
require_once ABSPATH . 'wp-admin/includes/plugin.php';

$installed = wp_install( 'zqvault WordPress', 'admin', 'admin@example.com', true, '', $argv[2] );
if ( empty( $installed['user_id'] ) ) {
	fwrite( STDERR, "install: wp_install failed\n" );
	exit( 1 );
}
$admin = (int) $installed['user_id'];
wp_set_current_user( $admin );

update_option( 'blogdescription', 'A site whose every file is encrypted' );
update_option( 'comment_previously_approved', 0 );
update_option( 'posts_per_page', 4 );
update_user_meta( $admin, 'show_welcome_panel', 0 );

switch_theme( 'zq-child' );
$r = activate_plugin( 'zq-notes/zq-notes.php' );
if ( is_wp_error( $r ) ) {
	fwrite( STDERR, 'install: ' . $r->get_error_message() . "\n" );
	exit( 1 );
}

// What wp_install made, dated like the rest.
global $wpdb;
$wpdb->query( "UPDATE {$wpdb->posts} SET post_date = '2024-01-05 09:00:00', post_date_gmt = '2024-01-05 09:00:00', post_modified = '2024-01-05 09:00:00', post_modified_gmt = '2024-01-05 09:00:00'" );
$wpdb->query( "UPDATE {$wpdb->comments} SET comment_date = '2024-01-05 09:30:00', comment_date_gmt = '2024-01-05 09:30:00'" );
$wpdb->query( "UPDATE {$wpdb->users} SET user_registered = '2024-01-01 08:00:00'" );

$notes = wp_insert_term( 'Notes', 'category' );
$trips = wp_insert_term( 'Trips', 'category' );
$posts = array();
for ( $i = 1; $i <= 6; $i++ ) {
	$date    = sprintf( '2024-%02d-%02d 10:%02d:00', 1 + intdiv( $i, 2 ), 10 + $i, $i );
	$posts[] = wp_insert_post(
		array(
			'post_title'    => "Post number $i",
			'post_name'     => "post-number-$i",
			'post_content'  => "<!-- wp:paragraph -->\n<p>The body of post $i, with a <a href=\"/\">link home</a>.</p>\n<!-- /wp:paragraph -->\n\n<!-- wp:more -->\n<!--more-->\n<!-- /wp:more -->\n\n<!-- wp:paragraph -->\n<p>What follows the break in post $i.</p>\n<!-- /wp:paragraph -->",
			'post_excerpt'  => $i % 2 ? "Excerpt of post $i." : '',
			'post_status'   => 'publish',
			'post_author'   => $admin,
			'post_date'     => $date,
			'post_category' => array( $i % 2 ? $notes['term_id'] : $trips['term_id'] ),
			'tags_input'    => array( 'tag-' . ( $i % 3 ), 'common' ),
		),
		true
	);
}
foreach ( array( 0, 1, 3 ) as $k ) {
	$parent = wp_insert_comment(
		array(
			'comment_post_ID'      => $posts[ $k ],
			'comment_author'       => 'Reader ' . $k,
			'comment_author_email' => "reader$k@example.com",
			'comment_content'      => "A first comment on post $k.",
			'comment_date'         => '2024-06-01 12:00:00',
			'comment_date_gmt'     => '2024-06-01 12:00:00',
			'comment_approved'     => 1,
		)
	);
	wp_insert_comment(
		array(
			'comment_post_ID'      => $posts[ $k ],
			'comment_parent'       => $parent,
			'comment_author'       => 'admin',
			'comment_author_email' => 'admin@example.com',
			'user_id'              => $admin,
			'comment_content'      => "A reply on post $k.",
			'comment_date'         => '2024-06-02 12:00:00',
			'comment_date_gmt'     => '2024-06-02 12:00:00',
			'comment_approved'     => 1,
		)
	);
}
wp_update_comment_count_now( $posts[0] );
$page = wp_insert_post(
	array(
		'post_type'     => 'page',
		'post_title'    => 'About this site',
		'post_name'     => 'about',
		'post_content'  => "<!-- wp:paragraph -->\n<p>A page on the theme's own page template.</p>\n<!-- /wp:paragraph -->",
		'post_status'   => 'publish',
		'post_author'   => $admin,
		'post_date'     => '2024-02-01 08:00:00',
		'page_template' => 'template-wide.php',
	),
	true
);
if ( is_wp_error( $page ) || 'template-wide.php' !== get_page_template_slug( $page ) ) {
	fwrite( STDERR, "install: the page template was not taken\n" );
	exit( 1 );
}

update_option( 'permalink_structure', '/%year%/%monthnum%/%postname%/' );
flush_rewrite_rules( false );
printf( "installed: admin %d, posts %s, page %d\n", $admin, implode( ' ', $posts ), $page );
